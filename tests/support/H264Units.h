// Access units of an Annex-B H.264 stream written with access-unit
// delimiters (NAL type 9), as the tests' ffmpeg clips are made
// (-x264-params aud=1): each unit with whether it holds an IDR slice.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace npc::test {

inline std::vector<std::pair<bool, std::string>> AccessUnits(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  std::vector<std::pair<bool, std::string>> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    std::string au = s.substr(starts[k], end - starts[k]);
    bool idr = false;
    for (size_t i = 0; i + 3 < au.size(); ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) idr = true;
    out.emplace_back(idr, au);
  }
  return out;
}

}  // namespace npc::test
