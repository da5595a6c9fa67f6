#pragma once
// Bounds-checked reading and length-patching writing of wire bytes. Every byte that comes
// from a peer is read through ByteReader; a short read is a value, never an overrun.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace base {

// A read that wanted more bytes than were left.
struct ShortRead {
  std::size_t wanted = 0;
  std::size_t left = 0;
};

template <class T>
using ReadResult = std::expected<T, ShortRead>;

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  std::size_t offset() const { return pos_; }
  // The bytes not read yet, without consuming them.
  std::span<const std::uint8_t> peekRest() const { return bytes_.subspan(pos_); }
  // The whole span this reader covers.
  std::span<const std::uint8_t> all() const { return bytes_; }

  ReadResult<std::uint8_t> u8() {
    if (remaining() < 1) return std::unexpected(ShortRead{1, remaining()});
    return bytes_[pos_++];
  }
  ReadResult<std::uint16_t> u16() {
    if (remaining() < 2) return std::unexpected(ShortRead{2, remaining()});
    std::uint16_t v = std::uint16_t(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  ReadResult<std::uint32_t> u32() {
    if (remaining() < 4) return std::unexpected(ShortRead{4, remaining()});
    std::uint32_t v = std::uint32_t(bytes_[pos_]) << 24 | std::uint32_t(bytes_[pos_ + 1]) << 16 |
                      std::uint32_t(bytes_[pos_ + 2]) << 8 | std::uint32_t(bytes_[pos_ + 3]);
    pos_ += 4;
    return v;
  }
  // An unsigned number of 1, 2 or 4 octets, for fields whose width depends on context.
  ReadResult<std::uint32_t> uint(int octets) {
    if (octets == 1) {
      auto v = u8();
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    if (octets == 2) {
      auto v = u16();
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    return u32();
  }
  ReadResult<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (remaining() < n) return std::unexpected(ShortRead{n, remaining()});
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A sub-reader over the next n bytes, which this reader then skips.
  ReadResult<ByteReader> take(std::size_t n) {
    auto s = bytes(n);
    if (!s) return std::unexpected(s.error());
    return ByteReader(*s);
  }
  // Consumes everything left.
  std::span<const std::uint8_t> rest() {
    auto s = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return s;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class ByteWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(std::uint8_t(v >> 8));
    out_.push_back(std::uint8_t(v));
  }
  void u32(std::uint32_t v) {
    u16(std::uint16_t(v >> 16));
    u16(std::uint16_t(v));
  }
  void bytes(std::span<const std::uint8_t> b) {
    // resize + copy rather than insert: g++ 12 at -O3 misreads the inlined insert after a
    // small growth as an overread (-Wstringop-overread).
    if (b.empty()) return;
    std::size_t at = out_.size();
    out_.resize(at + b.size());
    std::copy(b.begin(), b.end(), out_.begin() + std::ptrdiff_t(at));
  }
  void fill(std::size_t n, std::uint8_t v) { out_.insert(out_.end(), n, v); }

  // Reserves a length field and returns its position for patch8/patch16.
  std::size_t reserve8() {
    out_.push_back(0);
    return out_.size() - 1;
  }
  std::size_t reserve16() {
    u16(0);
    return out_.size() - 2;
  }
  // Writes the number of bytes after the field at `pos` into it.
  void patch8(std::size_t pos) { out_[pos] = std::uint8_t(out_.size() - pos - 1); }
  void patch16(std::size_t pos) { patch16At(pos, std::uint16_t(out_.size() - pos - 2)); }
  void patch16At(std::size_t pos, std::uint16_t v) {
    out_[pos] = std::uint8_t(v >> 8);
    out_[pos + 1] = std::uint8_t(v);
  }

  std::size_t size() const { return out_.size(); }
  // Empties the writer and keeps its storage, for reuse.
  void clear() { out_.clear(); }
  const std::vector<std::uint8_t>& data() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

}  // namespace base
