#include "session/host_notice.h"

#include <algorithm>
#include <cstring>

#include "common/texts.h"

namespace trelvex {

HostNotice MakeHostNotice(std::int32_t code, std::int32_t value, std::string_view text) {
  HostNotice notice;
  std::memset(&notice, 0, sizeof notice);
  notice.Code = code;
  notice.Value = value;
  std::size_t length = std::min<std::size_t>(text.size(), sizeof notice.Text);
  notice.TextLength = static_cast<std::uint8_t>(length);
  if (length > 0) std::memcpy(notice.Text, text.data(), length);
  return notice;
}

std::string_view EventName(std::int32_t code) {
  // By code, from START (2) to KONIEC (8).
  static constexpr TextId kNames[] = {TextId::NoticeStart,   TextId::NoticeWorking, TextId::NoticeProgress,
                                      TextId::NoticeLog,     TextId::NoticeWarning, TextId::NoticeError,
                                      TextId::NoticeEnd};
  if (code < kNoticeStart || code > kNoticeEnd) return {};
  return Text(kNames[code - kNoticeStart]);
}

std::string NoticeLogText(const HostNotice& notice) {
  return std::string(EventName(notice.Code)) + "(" + std::to_string(notice.Value) + ", \"" +
         std::string(notice.Text, notice.TextLength) + "\")";
}

}  // namespace trelvex
