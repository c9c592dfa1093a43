#include "utils/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace utils {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t kIconvError = static_cast<std::size_t>(-1);
// glibc's name for the native wchar_t form (UTF-32 in host byte order).
constexpr const char kWideEncoding[] = "WCHAR_T";

// Opening a converter costs far more than converting a short text, so each thread keeps the
// converters it has used. iconv_t is not thread-safe, hence per thread.
class ConverterCache {
 public:
  ~ConverterCache() {
    for (auto& entry : entries_) iconv_close(entry.cd);
  }

  // kNoConverter when iconv does not know the pair. The state is reset for a new text.
  iconv_t get(const char* to, const char* from) {
    for (auto& entry : entries_) {
      if (entry.to == to && entry.from == from) {
        iconv(entry.cd, nullptr, nullptr, nullptr, nullptr);
        return entry.cd;
      }
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == kNoConverter) return kNoConverter;
    if (entries_.size() == kMaxEntries) {  // only a caller cycling through encodings gets here
      iconv_close(entries_.front().cd);
      entries_.erase(entries_.begin());
    }
    entries_.push_back({to, from, cd});
    return cd;
  }

 private:
  static constexpr std::size_t kMaxEntries = 8;

  struct Entry {
    std::string to;
    std::string from;
    iconv_t cd;
  };
  std::vector<Entry> entries_;
};

iconv_t converter(const char* to, const char* from) {
  thread_local ConverterCache cache;
  return cache.get(to, from);
}

// Converts all of `in` to bytes in `out`. With `replacement` set, an input unit the target
// lacks (of `unitSize` bytes) becomes that byte; otherwise any error fails the whole text.
// The output grows as needed: one GBK byte (0x80, the euro sign) takes three UTF-8 bytes.
bool convert(iconv_t cd, const char* in, std::size_t inSize, std::size_t sizeHint, std::string& out,
             char replacement = 0, std::size_t unitSize = 1) {
  out.resize(sizeHint < 16 ? 16 : sizeHint);
  char* inPtr = const_cast<char*>(in);
  std::size_t inLeft = inSize;
  std::size_t produced = 0;
  bool inputDone = false;
  for (;;) {
    char* outPtr = out.data() + produced;
    std::size_t outLeft = out.size() - produced;
    // Once all input is taken, one more call writes any closing shift sequence.
    const std::size_t rc = inputDone ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                                     : iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    produced = out.size() - outLeft;
    if (rc != kIconvError) {
      if (inputDone) break;
      inputDone = true;
    } else if (error == E2BIG) {
      out.resize(out.size() * 2);
    } else if (!inputDone && error == EILSEQ && replacement != 0 && inLeft >= unitSize) {
      if (produced == out.size()) out.resize(out.size() * 2);
      out[produced++] = replacement;
      inPtr += unitSize;
      inLeft -= unitSize;
    } else {
      return false;
    }
  }
  out.resize(produced);
  return true;
}

// GBK and UTF-8 in place: the text changes only when the whole of it converts.
int convertInPlace(std::string& text, const char* to, const char* from, std::size_t sizeHint) {
  if (text.empty()) return 0;
  iconv_t cd = converter(to, from);
  if (cd == kNoConverter) return -1;
  std::string out;
  if (!convert(cd, text.data(), text.size(), sizeHint, out)) return -1;
  text = std::move(out);
  return 0;
}

}  // namespace

int gbkToUtf8(std::string& text) { return convertInPlace(text, "UTF-8", "GBK", text.size() * 2); }

int utf8ToGbk(std::string& text) { return convertInPlace(text, "GBK", "UTF-8", text.size()); }

std::string gbkToUtf8Copy(const std::string& text) {
  std::string copy = text;
  gbkToUtf8(copy);
  return copy;
}

std::string utf8ToGbkCopy(const std::string& text) {
  std::string copy = text;
  utf8ToGbk(copy);
  return copy;
}

std::wstring narrowToWide(std::string_view text, const char* encoding) {
  if (text.empty()) return {};
  iconv_t cd = converter(kWideEncoding, encoding);
  if (cd == kNoConverter) return {};
  std::string bytes;
  if (!convert(cd, text.data(), text.size(), text.size() * sizeof(wchar_t), bytes)) return {};
  std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
  if (!wide.empty() && wide.front() == L'\uFEFF') wide.erase(0, 1);
  const std::size_t zero = wide.find(L'\0');
  if (zero != std::wstring::npos) wide.resize(zero);
  return wide;
}

std::string wideToNarrow(std::wstring_view text, const char* encoding) {
  text = text.substr(0, text.find(L'\0'));
  if (text.empty()) return {};
  iconv_t cd = converter(encoding, kWideEncoding);
  if (cd == kNoConverter) return {};
  std::string out;
  if (!convert(cd, reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t),
               text.size() * 2, out, '?', sizeof(wchar_t))) {
    return {};
  }
  return out;
}

std::wstring ansiToWide(const std::string& text) { return narrowToWide(text, kAnsiEncoding); }

std::string wideToAnsi(const std::wstring& text) { return wideToNarrow(text, kAnsiEncoding); }

}  // namespace utils
