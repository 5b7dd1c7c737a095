#include "base/memory_budget.h"

#include <algorithm>
#include <cstdlib>

#include <malloc.h>

namespace base {
namespace {

constinit thread_local MemoryBudget* innermost = nullptr;

}  // namespace

MemoryBudget::MemoryBudget(std::size_t limit) : limit_(limit), outer_(innermost) {
  innermost = this;
}

MemoryBudget::~MemoryBudget() { innermost = outer_; }

bool MemoryBudget::room_for(std::size_t bytes) const {
  const auto allowed = static_cast<std::int64_t>(exceeded_ ? limit_ + kSlack : limit_);
  return bytes <= static_cast<std::size_t>(std::max<std::int64_t>(allowed - held_, 0));
}

bool MemoryBudget::fits(std::size_t bytes) const {
  for (const MemoryBudget* budget = this; budget != nullptr; budget = budget->outer_) {
    if (!budget->room_for(bytes)) return false;
  }
  return true;
}

MemoryBudget* MemoryBudget::current() { return innermost; }

bool MemoryBudget::take(std::size_t bytes) {
  bool room = true;
  for (MemoryBudget* budget = innermost; budget != nullptr; budget = budget->outer_) {
    if (!budget->room_for(bytes)) {
      budget->exceeded_ = true;
      room = false;
    }
  }
  if (!room) return false;
  for (MemoryBudget* budget = innermost; budget != nullptr; budget = budget->outer_) {
    budget->held_ += static_cast<std::int64_t>(bytes);
  }
  return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
  for (MemoryBudget* budget = innermost; budget != nullptr; budget = budget->outer_) {
    budget->held_ -= static_cast<std::int64_t>(bytes);
  }
}

MemoryBudget::Pause::Pause() : saved_(innermost) { innermost = nullptr; }

MemoryBudget::Pause::~Pause() { innermost = saved_; }

}  // namespace base

// The allocation functions of the whole program, so that a budget sees what any code takes. They
// allocate as the standard ones do, with malloc; a budget counts the size that each asks for.
namespace {

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  if (size == 0) size = 1;
  void* block = alignment <= alignof(std::max_align_t)
                    ? std::malloc(size)
                    : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (block == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  if (base::innermost != nullptr && !base::MemoryBudget::take(size)) {
    std::free(block);
    if (nothrow) return nullptr;
    throw base::BudgetExceeded();
  }
  return block;
}

// A sized release gives back what its allocation counted; one without a size gives back the
// block's usable size, which is at least that.
void release(void* block, std::size_t size = 0) noexcept {
  if (block == nullptr) return;
  if (base::innermost != nullptr) {
    base::MemoryBudget::give_back(size != 0 ? size : malloc_usable_size(block));
  }
  std::free(block);
}

std::size_t aligned(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

// NOLINTBEGIN(misc-new-delete-overloads, cppcoreguidelines-no-malloc)
void* operator new(std::size_t size) { return allocate(size, 0, false); }
void* operator new[](std::size_t size) { return allocate(size, 0, false); }
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocate(size, 0, true);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return allocate(size, 0, true);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, aligned(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, aligned(alignment), false);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& /*tag*/) noexcept {
  return allocate(size, aligned(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& /*tag*/) noexcept {
  return allocate(size, aligned(alignment), true);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t size) noexcept { release(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { release(block, size); }
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept { release(block); }
void operator delete(void* block, std::align_val_t /*alignment*/) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t /*alignment*/) noexcept { release(block); }
void operator delete(void* block, std::size_t size, std::align_val_t /*alignment*/) noexcept {
  release(block, size);
}
void operator delete[](void* block, std::size_t size, std::align_val_t /*alignment*/) noexcept {
  release(block, size);
}
void operator delete(void* block, std::align_val_t /*alignment*/,
                     const std::nothrow_t& /*tag*/) noexcept {
  release(block);
}
void operator delete[](void* block, std::align_val_t /*alignment*/,
                       const std::nothrow_t& /*tag*/) noexcept {
  release(block);
}
// NOLINTEND(misc-new-delete-overloads, cppcoreguidelines-no-malloc)
