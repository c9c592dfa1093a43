#include "utils/payload_codec.h"

#include <brotli/decode.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace utils {
namespace {

constexpr std::size_t kLzmaHeadBytes = 13;
constexpr std::size_t kBrotliHeadBytes = 8;

// Output room for an announced size starts at this many times the input (at least
// kMinTrustedRoom): an honest payload fits at once, a lying head costs no more than that.
constexpr std::size_t kTrustedRatio = 64;
constexpr std::size_t kMinTrustedRoom = std::size_t{1} << 20;

const unsigned char* bytesOf(const void* p) { return static_cast<const unsigned char*>(p); }

uint64_t readLe(const unsigned char* p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

void writeLe(char* p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i, value >>= 8) p[i] = static_cast<char>(value & 0xFF);
}

// Copies through char pointers, so the vector copies with memmove instead of element by element.
void assignBytes(std::vector<char>& output, const unsigned char* in, std::size_t length) {
  const auto* bytes = reinterpret_cast<const char*>(in);
  output.assign(bytes, bytes + length);
}

void storeBehind(const unsigned char* in, std::size_t length, std::vector<char>& output,
                 std::size_t header) {
  output.resize(header + length);
  std::memcpy(output.data() + header, in, length);
}

// Output room behind `prefix` bytes that a decoder fills. Capacity starts at `first` bytes and
// doubles up to most + 1 bytes (a decoder that fills the extra byte has more than `most` to give);
// the size follows the decoder a chunk at a time, so untouched capacity is never zero-filled and
// each chunk is still in cache when the decoder writes it.
class GrowingRoom {
 public:
  GrowingRoom(std::vector<char>& out, std::size_t prefix, std::size_t first, std::size_t most)
      : out_(out), prefix_(prefix), limit_(most + 1) {
    out_.resize(prefix_);
    out_.reserve(prefix_ + std::clamp<std::size_t>(first, 1, limit_));
  }

  // Adds room behind the bytes written so far; false once the limit is reached.
  bool more() {
    std::size_t room = std::min(out_.capacity() - prefix_, limit_);
    if (used_ == room) {
      if (room == limit_) return false;
      room = room > limit_ / 2 ? limit_ : room * 2;
      out_.reserve(prefix_ + room);
    }
    out_.resize(prefix_ + used_ + std::min(kChunk, room - used_));
    return true;
  }

  unsigned char* next() { return reinterpret_cast<unsigned char*>(out_.data()) + prefix_ + used_; }
  std::size_t free() const { return out_.size() - prefix_ - used_; }
  std::size_t used() const { return used_; }
  void fill(std::size_t left) { used_ = out_.size() - prefix_ - left; }
  void finish() { out_.resize(prefix_ + used_); }

 private:
  static constexpr std::size_t kChunk = std::size_t{256} << 10;

  std::vector<char>& out_;
  std::size_t prefix_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

std::size_t trustedRoom(std::size_t announced, std::size_t input) {
  return std::min(announced, std::max(kMinTrustedRoom, input * kTrustedRatio));
}

// compress() builds and frees a 256 KiB deflate state per call, which costs a small package more
// than its compression; each thread keeps states and resets them. A reset clears the state's hash
// heads (64 KiB at the default memLevel), so small inputs get a state whose window and hash fit
// them; its stream is an ordinary level-6 zlib stream with a smaller window field, which any
// inflate reads.
class Deflater {
 public:
  Deflater(int windowBits, int memLevel) {
    ready_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, memLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // False when the output room is too small or zlib fails.
  bool pack(const unsigned char* in, std::size_t length, unsigned char* out, uLongf& outLength) {
    if (!ready_ || deflateReset(&zs_) != Z_OK) return false;
    zs_.next_in = const_cast<Bytef*>(in);
    zs_.avail_in = static_cast<uInt>(length);
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(std::min<uLongf>(outLength, UINT32_MAX));
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return false;
    outLength = zs_.total_out;
    return true;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

// Inputs up to this size take the small state: a 2 KiB window reaches back over all of them
// (deflate keeps 262 bytes of lookahead out of the window), and its reset clears 2 KiB.
constexpr std::size_t kSmallDeflateInput = 1024;
constexpr int kSmallWindowBits = 11;
constexpr int kSmallMemLevel = 3;

// Deflating a body this small costs microseconds (the state's reset, the block's code trees) and
// saves a few bytes at most, so it goes as one stored block, which every inflate reads. The
// header keeps the default level mark: it is only a hint for recompression.
constexpr std::size_t kStoreBelow = 128;

// Writes the zlib stream of one stored block, length + 11 bytes, at out.
void storeZlib(const unsigned char* in, std::size_t length, unsigned char* out) {
  const auto len = static_cast<uint16_t>(length);
  const auto nlen = static_cast<uint16_t>(~len);
  out[0] = 0x78;  // deflate, 32 KiB window
  out[1] = 0x9C;  // default level; with 0x78 a multiple of 31
  out[2] = 0x01;  // final block, stored
  out[3] = static_cast<unsigned char>(len & 0xFF);
  out[4] = static_cast<unsigned char>(len >> 8);
  out[5] = static_cast<unsigned char>(nlen & 0xFF);
  out[6] = static_cast<unsigned char>(nlen >> 8);
  std::memcpy(out + 7, in, length);
  const auto sum = static_cast<uint32_t>(adler32(1, in, static_cast<uInt>(length)));
  for (int i = 0; i < 4; ++i) out[7 + length + i] = static_cast<unsigned char>(sum >> (24 - 8 * i));
}

Deflater& deflaterFor(std::size_t length) {
  if (length <= kSmallDeflateInput) {
    thread_local Deflater small(kSmallWindowBits, kSmallMemLevel);
    return small;
  }
  thread_local Deflater large(MAX_WBITS, 8);
  return large;
}

// One inflate state per thread, reset per stream: building one costs an allocation per package.
// A full-size window reads streams of every window size.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit(&zs_) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // A state ready for a new stream, or null.
  z_stream* fresh() { return ready_ && inflateReset(&zs_) == Z_OK ? &zs_ : nullptr; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Streams up to kQuickInput bytes go to libdeflate first, into a per-thread buffer of kQuickRoom:
// a ratio of 16, past what real data of that size reaches; a stream that needs more goes to zlib.
constexpr std::size_t kQuickInput = std::size_t{16} << 10;
constexpr std::size_t kQuickRoom = std::size_t{256} << 10;

// libdeflate's share of inflateBehind. False, with the output untouched, when libdeflate refuses
// the stream or it does not fit: zlib then decides.
bool inflateQuickly(const unsigned char* in, std::size_t length, std::vector<char>& out,
                    std::size_t prefix) {
  if (length > kQuickInput) return false;
  thread_local const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  thread_local const std::unique_ptr<unsigned char[]> room(new unsigned char[kQuickRoom]);
  if (!decompressor) return false;
  std::size_t read = 0;
  std::size_t written = 0;
  if (libdeflate_zlib_decompress_ex(decompressor.get(), in, length, room.get(), kQuickRoom, &read,
                                    &written) != LIBDEFLATE_SUCCESS) {
    return false;
  }
  out.resize(prefix + written);
  if (written > 0) std::memcpy(out.data() + prefix, room.get(), written);
  return true;
}

// Inflates one zlib stream into the output behind `prefix` bytes; bytes after its end are ignored.
// Small streams go to libdeflate, which builds a small block's codes faster than zlib (most of a
// push's inflate); it gives the same bytes as zlib for every stream zlib accepts, which is what
// counts. It also accepts a few malformed streams zlib refuses (see the differential fuzz
// target), and what they yield is taken as it comes: the document check after inflating refuses
// most of it, but such a stream can inflate to a valid document, which then goes through.
bool inflateBehind(const unsigned char* in, std::size_t length, std::vector<char>& out,
                   std::size_t prefix) {
  if (inflateQuickly(in, length, out, prefix)) return true;
  thread_local Inflater inflater;
  z_stream* const zs = inflater.fresh();
  if (zs == nullptr) return false;

  GrowingRoom room(out, prefix, std::min(length * 10, kMaxPayloadBytes), kMaxPayloadBytes);
  zs->next_in = const_cast<Bytef*>(in);
  zs->avail_in = static_cast<uInt>(length);
  zs->avail_out = 0;
  int rc = Z_OK;
  // Room left over without the end means the input ran out.
  while ((rc == Z_OK || rc == Z_BUF_ERROR) && zs->avail_out == 0 && room.more()) {
    zs->next_out = room.next();
    zs->avail_out = static_cast<uInt>(room.free());
    rc = inflate(zs, Z_FINISH);
    room.fill(zs->avail_out);
  }
  if (rc != Z_STREAM_END || room.used() > kMaxPayloadBytes) return false;
  room.finish();
  return true;
}

// Decodes the 13-byte-head LZMA form in [in, in + length) into the output.
bool lzmaDecode(const unsigned char* in, std::size_t length, std::vector<char>& out) {
  const unsigned props = in[0];
  const uint64_t announced = readLe(in + 5, 8);
  if (props >= 9 * 5 * 5 || announced > kMaxPayloadBytes) return false;

  lzma_options_lzma options{};
  options.lc = props % 9;
  options.lp = props / 9 % 5;
  options.pb = props / 45;
  // Matches never reach back past the start of the output, so a dictionary larger than the
  // announced size is never needed: a hostile head cannot make the decoder allocate more.
  options.dict_size = static_cast<uint32_t>(
      std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(readLe(in + 1, 4), announced)));
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(options, announced);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
  struct End {
    lzma_stream& strm;
    ~End() { lzma_end(&strm); }
  } end{strm};

  const std::size_t size = static_cast<std::size_t>(announced);
  GrowingRoom room(out, 0, trustedRoom(size, length), size);
  strm.next_in = in + kLzmaHeadBytes;
  strm.avail_in = length - kLzmaHeadBytes;
  lzma_ret rc = LZMA_OK;
  while ((rc == LZMA_OK || rc == LZMA_BUF_ERROR) && strm.avail_out == 0 && room.more()) {
    strm.next_out = room.next();
    strm.avail_out = room.free();
    rc = lzma_code(&strm, LZMA_FINISH);
    room.fill(strm.avail_out);
  }
  if (rc != LZMA_STREAM_END || room.used() != size) return false;
  room.finish();
  return true;
}

// Decodes the Brotli form in [in, in + length) into the output: exactly the announced size.
bool brotliDecode(const unsigned char* in, std::size_t length, std::vector<char>& out) {
  const uint64_t announced = readLe(in, 8);
  if (announced > kMaxPayloadBytes) return false;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return false;
  struct End {
    BrotliDecoderState* state;
    ~End() { BrotliDecoderDestroyInstance(state); }
  } end{state};

  const std::size_t size = static_cast<std::size_t>(announced);
  GrowingRoom room(out, 0, trustedRoom(size, length), size);
  const uint8_t* nextIn = in + kBrotliHeadBytes;
  std::size_t availIn = length - kBrotliHeadBytes;
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && room.more()) {
    uint8_t* nextOut = room.next();
    std::size_t availOut = room.free();
    rc = BrotliDecoderDecompressStream(state, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    room.fill(availOut);
  }
  // A stream that ends short of the announced size is as broken as one that runs past it.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || room.used() != size) return false;
  room.finish();
  return true;
}

std::size_t headerBytes(int32_t offset) { return static_cast<std::size_t>(std::max(offset, 0)); }

}  // namespace

bool zlibPack(const void* input, std::size_t length, std::vector<char>& output, int32_t offset) {
  if (length == 0) return false;
  const auto* in = bytesOf(input);
  const bool marked = offset < 0;
  const std::size_t header = marked ? kZipMagic.size() : headerBytes(offset);
  if (length < kCodecInputLimit) {
    uLongf packed = 2 * length + 16;
    output.resize(header + packed);
    auto* const room = reinterpret_cast<Bytef*>(output.data() + header);
    bool done = true;
    if (length < kStoreBelow) {
      storeZlib(in, length, room);
      packed = length + 11;
    } else {
      done = deflaterFor(length).pack(in, length, room, packed);
    }
    if (done) {
      output.resize(header + packed);
      if (marked) std::memcpy(output.data(), kZipMagic.data(), kZipMagic.size());
      return true;
    }
  }
  if (marked) {
    assignBytes(output, in, length);
  } else {
    storeBehind(in, length, output, header);
  }
  return false;
}

bool zlibUnpack(const void* input, std::size_t length, std::vector<char>& output, int32_t offset) {
  if (length == 0) return false;
  const auto* in = bytesOf(input);
  if (offset < 0) {
    if (length < kZipMagic.size() || std::memcmp(in, kZipMagic.data(), kZipMagic.size()) != 0) {
      assignBytes(output, in, length);
      return true;
    }
    const auto* body = in + kZipMagic.size();
    const std::size_t bodyLength = length - kZipMagic.size();
    if (length < kCodecInputLimit && inflateBehind(body, bodyLength, output, 0)) return true;
    assignBytes(output, body, bodyLength);
    return false;
  }
  const std::size_t header = headerBytes(offset);
  if (header <= length && length < kCodecInputLimit &&
      inflateBehind(in + header, length - header, output, header)) {
    if (header > 0) std::memcpy(output.data(), in, header);
    return true;
  }
  assignBytes(output, in, length);
  return false;
}

bool lzmaPack(const void* input, std::size_t length, std::vector<char>& output, int32_t offset) {
  if (length == 0) return false;
  const auto* in = bytesOf(input);
  const std::size_t header = headerBytes(offset);
  if (length < kCodecInputLimit) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 4);
    options.dict_size = 0x400000;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.nice_len = 32;
    options.ext_flags = 0;  // no end marker: the head carries the size
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::size_t room = 2 * length;
    output.resize(header + kLzmaHeadBytes + room);
    char* head = output.data() + header;
    std::size_t packed = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, in, length,
                               reinterpret_cast<uint8_t*>(head + kLzmaHeadBytes), &packed,
                               room) == LZMA_OK) {
      head[0] = static_cast<char>((options.pb * 5 + options.lp) * 9 + options.lc);
      writeLe(head + 1, options.dict_size, 4);
      writeLe(head + 5, length, 8);
      output.resize(header + kLzmaHeadBytes + packed);
      return true;
    }
  }
  storeBehind(in, length, output, header);
  return false;
}

bool lzmaUnpack(const void* input, std::size_t length, std::vector<char>& output, int32_t offset) {
  const std::size_t header = headerBytes(offset);
  if (length <= header || length - header <= kLzmaHeadBytes) return false;
  const auto* body = bytesOf(input) + header;
  const std::size_t bodyLength = length - header;
  if (length < kCodecInputLimit && lzmaDecode(body, bodyLength, output)) return true;
  assignBytes(output, body, bodyLength);
  return false;
}

bool unpackPayload(const void* input, std::size_t length, std::vector<char>& output, int32_t offset,
                   int32_t codec) {
  const auto* in = bytesOf(input);
  switch (codec) {
    case 3:
    case 6:
      return lzmaUnpack(input, length, output, offset);
    case 4:
    case 5: {
      const std::size_t header = headerBytes(offset);
      if (header <= length && length - header >= kBrotliHeadBytes && length < kCodecInputLimit &&
          brotliDecode(in + header, length - header, output)) {
        return true;
      }
      assignBytes(output, in, length);
      return false;
    }
    case 9:
      assignBytes(output, in, length);
      return true;
    default:
      return zlibUnpack(input, length, output, offset);
  }
}

}  // namespace utils
