#include "base/shared_text.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace base {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("SharedText: text too long");
  void* mem = ::operator new(sizeof(Block) + text.size());
  b_ = new (mem) Block{{1}, static_cast<std::uint32_t>(text.size())};
  std::memcpy(const_cast<char*>(chars(b_)), text.data(), text.size());
}

SharedText& SharedText::operator=(const SharedText& o) noexcept {
  Block* b = o.b_;  // o may be this
  o.retain();
  release();
  b_ = b;
  return *this;
}

SharedText& SharedText::operator=(SharedText&& o) noexcept {
  if (this != &o) {
    release();
    b_ = o.b_;
    o.b_ = nullptr;
  }
  return *this;
}

void SharedText::release() {
  if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b_->~Block();
    ::operator delete(static_cast<void*>(b_));
  }
  b_ = nullptr;
}

SharedText TextInterner::Intern(std::string_view text) {
  if (text.empty()) return {};
  std::lock_guard lock(mu_);
  if (auto it = texts_.find(text); it != texts_.end()) return *it;
  if (texts_.size() >= sweepAt_) sweep();
  return *texts_.emplace(text).first;
}

std::size_t TextInterner::Size() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

void TextInterner::sweep() {
  // A block only the table holds has no other holder to gain one from: the table's handle is
  // the last, and no other thread can copy it without this lock.
  std::erase_if(texts_, [](const SharedText& t) { return t.Holders() == 1; });
  sweepAt_ = std::max<std::size_t>(64, texts_.size() * 2);
}

}  // namespace base
