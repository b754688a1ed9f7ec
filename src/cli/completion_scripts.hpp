// The completion scripts that the completion commands write, one for each shell we serve.
#pragma once

#include <string>
#include <string_view>

namespace orvo::cli {

enum class Shell { kBash, kZsh, kFish, kPowershell };

// A whole completion script for `shell` that completes the command `program`: at each
// completion it runs `program __complete` (`program __completeNoDesc` without descriptions)
// with the words typed so far, and offers the candidates of the reply. The bash script needs
// bash-completion's word splitting when it is there and falls back to bash's own words.
[[nodiscard]] std::string completion_script(Shell shell, std::string_view program,
                                            bool with_descriptions);

}  // namespace orvo::cli
