// PageBytes: the growing byte vector a page's encoded values are written into. Its resize leaves
// the new bytes unset (resize(n, 0) still zeroes), so a writer that sizes the page once for what it
// is about to fill in does not clear it first; otherwise it is a std::vector<uint8_t>.
//
// Threading: a plain value, one owner.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace vayl::parquet::encoding {

// An allocator whose value-less construction leaves trivial elements unset.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using PageBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

}  // namespace vayl::parquet::encoding
