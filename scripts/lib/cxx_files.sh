# Sourced, not run: the C++ files that the format check reads (scripts/lint.sh).

# Every .cpp and .hpp file of src/, tests/, bench/ and fuzz/ under the current folder, one a line,
# in byte order: from git when the folder is the top of a checkout (tracked files and new ones that
# .gitignore does not name), else (no git, a tree unpacked from an archive) by walking the folders, build trees left out. Fails, saying so, when it finds none: a check
# over no file is no check.
cxx_files() {
  local files
  if command -v git >/dev/null &&
    [[ $(git rev-parse --show-toplevel 2>/dev/null) == "$(pwd -P)" ]]; then
    files=$(git ls-files --cached --others --exclude-standard -- \
      'src/*.[ch]pp' 'tests/*.[ch]pp' 'bench/*.[ch]pp' 'fuzz/*.[ch]pp')
  else
    local folders=() folder
    for folder in src tests bench fuzz; do
      [[ -d $folder ]] && folders+=("$folder")
    done
    [[ ${#folders[@]} -eq 0 ]] ||
      files=$(find "${folders[@]}" \( -name build -o -name 'build-*' -o -name .cache \) -prune -o \
        -type f \( -name '*.cpp' -o -name '*.hpp' \) -print)
  fi
  if [[ -z ${files:-} ]]; then
    echo "no C++ file found under $PWD (src, tests, bench, fuzz)" >&2
    return 1
  fi
  LC_ALL=C sort -u <<<"$files"
}
