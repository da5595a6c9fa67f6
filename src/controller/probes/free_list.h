#pragma once
// A memory resource for one thread that keeps a few freed blocks of each size for the next
// allocation of that size: objects made and dropped thousands of times a second (a network
// check and its entry in its loop's table) then skip the heap's allocator. Only up to
// `keep` blocks of a size stay; the rest go back to the heap, so a burst of thousands in
// flight leaves no more memory held than the steady state needs.
#include <array>
#include <cstddef>
#include <memory_resource>
#include <new>
#include <vector>

namespace controller::netcheck {

class FreeList final : public std::pmr::memory_resource {
 public:
  explicit FreeList(std::size_t keep = 256) : keep_(keep) {}
  ~FreeList() override {
    for (auto& c : classes_)
      for (void* p : c.free) ::operator delete(p, c.bytes, std::align_val_t(c.align));
  }
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

 private:
  struct SizeClass {
    std::size_t bytes = 0;  // 0: unused
    std::size_t align = 0;
    std::vector<void*> free;
  };

  // The class of `bytes`, taking an unused one for a new size; null when all are taken.
  SizeClass* ClassOf(std::size_t bytes, std::size_t align) {
    for (auto& c : classes_) {
      if (c.bytes == bytes && c.align == align) return &c;
      if (c.bytes == 0) {
        c.bytes = bytes;
        c.align = align;
        c.free.reserve(keep_);
        return &c;
      }
    }
    return nullptr;
  }

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (auto* c = ClassOf(bytes, align); c && !c->free.empty()) {
      void* p = c->free.back();
      c->free.pop_back();
      return p;
    }
    return ::operator new(bytes, std::align_val_t(align));
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (auto* c = ClassOf(bytes, align); c && c->free.size() < keep_) return c->free.push_back(p);
    ::operator delete(p, bytes, std::align_val_t(align));
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  const std::size_t keep_;
  std::array<SizeClass, 4> classes_;
};

}  // namespace controller::netcheck
