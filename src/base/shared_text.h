#pragma once
// Immutable text shared by reference: a handle of one pointer to a block that holds a count,
// the length and the characters in one allocation. Copies share the block (no allocation),
// so a text held by many records (an app's state reason and its monitor's last result, the
// records a run loop publishes one after another) is kept once. TextInterner hands out one
// block per distinct text.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace base {

class SharedText {
 public:
  SharedText() = default;             // empty, no block
  SharedText(std::string_view text);  // NOLINT: a text is one
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT
  SharedText(const SharedText& o) noexcept : b_(o.b_) { retain(); }
  SharedText(SharedText&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  SharedText& operator=(const SharedText& o) noexcept;
  SharedText& operator=(SharedText&& o) noexcept;
  ~SharedText() { release(); }

  std::string_view view() const {
    return b_ ? std::string_view(chars(b_), b_->size) : std::string_view();
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as its text
  std::string str() const { return std::string(view()); }
  const char* data() const { return b_ ? chars(b_) : ""; }
  std::size_t size() const { return b_ ? b_->size : 0; }
  bool empty() const { return size() == 0; }
  // Whether both hold the same block (equal texts may still be two blocks).
  bool SameBlock(const SharedText& o) const { return b_ == o.b_; }
  // Handles holding this block, this one included; 0 for the empty text.
  std::uint32_t Holders() const { return b_ ? b_->refs.load(std::memory_order_acquire) : 0; }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.b_ == b.b_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
  };
  static const char* chars(const Block* b) { return reinterpret_cast<const char*>(b + 1); }
  void retain() const {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release();
  Block* b_ = nullptr;
};

inline std::string operator+(const std::string& a, const SharedText& b) {
  std::string out;
  out.reserve(a.size() + b.size());
  return out.append(a).append(b.view());
}
inline std::string operator+(const SharedText& a, const std::string& b) {
  std::string out;
  out.reserve(a.size() + b.size());
  return out.append(a.view()).append(b);
}

// Hands out one block per distinct text: equal texts interned share their block. Texts that
// nobody but the table holds any more are dropped as the table grows (each time it doubles
// since the last sweep), so it holds about the texts in use. Thread-safe.
class TextInterner {
 public:
  SharedText Intern(std::string_view text);
  std::size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    std::size_t operator()(const SharedText& s) const { return (*this)(s.view()); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const SharedText& a, const SharedText& b) const { return a.view() == b.view(); }
    bool operator()(std::string_view a, const SharedText& b) const { return a == b.view(); }
    bool operator()(const SharedText& a, std::string_view b) const { return a.view() == b; }
  };
  void sweep();  // mu_ held

  mutable std::mutex mu_;
  std::unordered_set<SharedText, Hash, Eq> texts_;
  std::size_t sweepAt_ = 64;
};

}  // namespace base

template <>
struct std::hash<base::SharedText> {
  std::size_t operator()(const base::SharedText& t) const {
    return std::hash<std::string_view>()(t.view());
  }
};
