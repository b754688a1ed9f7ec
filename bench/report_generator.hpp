// Reports in the shape iperf3 writes them (pretty-printed with tabs, a "start" block, intervals of
// per-stream entries with rtt, a "sum" per interval, an "end" block), of a chosen size.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace orvo::bench {

// One interval of `streams` sender-side stream entries (with rtt), as iperf3 -J writes it.
inline void append_interval(std::string& out, std::size_t index, int streams, bool first) {
  char line[256];
  out += first ? "\t\"intervals\":\t[{\n" : "\t\t}, {\n";
  out += "\t\t\t\"streams\":\t[{\n";
  const double start = static_cast<double>(index);
  for (int s = 0; s < streams; ++s) {
    if (s > 0) out += "\t\t\t\t}, {\n";
    const double bps =
        9.41e9 +
        static_cast<double>((index * 7919 + static_cast<std::size_t>(s) * 104729) % 100000) *
            1234.5678;
    const int rtt = 40 + static_cast<int>((index * 31 + static_cast<std::size_t>(s) * 17) % 80);
    std::snprintf(
        line, sizeof line,
        "\t\t\t\t\t\"socket\":\t%d,\n\t\t\t\t\t\"start\":\t%.6f,\n\t\t\t\t\t\"end\":\t%.6f,\n"
        "\t\t\t\t\t\"seconds\":\t1.0008610486984253,\n\t\t\t\t\t\"bytes\":\t2613575680,\n",
        5 + s, start, start + 1.000861);
    out += line;
    std::snprintf(line, sizeof line,
                  "\t\t\t\t\t\"bits_per_second\":\t%.17g,\n\t\t\t\t\t\"retransmits\":\t38,\n"
                  "\t\t\t\t\t\"snd_cwnd\":\t1047728,\n\t\t\t\t\t\"snd_wnd\":\t2299904,\n"
                  "\t\t\t\t\t\"rtt\":\t%d,\n\t\t\t\t\t\"rttvar\":\t26,\n",
                  bps, rtt);
    out += line;
    out +=
        "\t\t\t\t\t\"pmtu\":\t65535,\n\t\t\t\t\t\"omitted\":\tfalse,\n\t\t\t\t\t\"sender\":"
        "\ttrue\n";
  }
  out += "\t\t\t\t}],\n";
  std::snprintf(line, sizeof line,
                "\t\t\t\"sum\":\t{\n\t\t\t\t\"start\":\t%.6f,\n\t\t\t\t\"end\":\t%.6f,\n"
                "\t\t\t\t\"seconds\":\t1.0008610486984253,\n\t\t\t\t\"bytes\":\t2613575680,\n",
                start, start + 1.000861);
  out += line;
  out +=
      "\t\t\t\t\"bits_per_second\":\t20890617600.905441,\n\t\t\t\t\"retransmits\":\t38,\n"
      "\t\t\t\t\"omitted\":\tfalse,\n\t\t\t\t\"sender\":\ttrue\n\t\t\t}\n";
}

// A whole report of at least `bytes` bytes (one interval more than needed at most).
inline std::string make_report(std::size_t bytes, int streams) {
  std::string out =
      "{\n\t\"start\":\t{\n\t\t\"connected\":\t[{\n\t\t\t\t\"socket\":\t5,\n"
      "\t\t\t\t\"local_host\":\t\"127.0.0.1\",\n\t\t\t\t\"local_port\":\t5411,\n"
      "\t\t\t\t\"remote_host\":\t\"127.0.0.1\",\n\t\t\t\t\"remote_port\":\t43258\n\t\t\t}],\n"
      "\t\t\"version\":\t\"iperf 3.12\",\n"
      "\t\t\"system_info\":\t\"Linux node1 6.1.0-28-amd64 #1 SMP PREEMPT_DYNAMIC x86_64\",\n"
      "\t\t\"cookie\":\t\"tgfym2zkyvd3ncj6koshzpjyhzecapmrk2ql\",\n"
      "\t\t\"tcp_mss_default\":\t32768\n\t},\n";
  out.reserve(bytes + 4096);
  const std::string tail =
      "\t\t}],\n\t\"end\":\t{\n\t\t\"sum_sent\":\t{\n\t\t\t\"bits_per_second\":\t20890617600."
      "905441,\n"
      "\t\t\t\"sender\":\ttrue\n\t\t},\n\t\t\"sender_tcp_congestion\":\t\"bbr\"\n\t}\n}\n";
  std::size_t index = 0;
  do {
    append_interval(out, index, streams, index == 0);
    ++index;
  } while (out.size() + tail.size() < bytes);
  out += tail;
  return out;
}

}  // namespace orvo::bench
