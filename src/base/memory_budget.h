#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace base {

// What an allocation throws when it would take its thread past a MemoryBudget.
class BudgetExceeded : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "the memory budget is spent"; }
};

// Bounds the memory that this thread takes while the budget lives: every allocation through
// operator new counts what it takes, every release counts it off, so that `held()` is what the
// thread holds beyond what it held when the budget began. An allocation that would pass `limit`
// throws BudgetExceeded, and the budget stays `exceeded()` from then on; it still lets small
// allocations through, `kSlack` in all, so that the error can be made and the stack unwound.
//
// Budgets nest: what the inner one counts, the outer ones count as well. A budget belongs to the
// thread that made it and must end on it, in the reverse order of making.
class MemoryBudget {
 public:
  static constexpr std::size_t kSlack = 1024 * 1024;

  explicit MemoryBudget(std::size_t limit);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::int64_t held() const { return held_; }
  std::size_t limit() const { return limit_; }
  bool exceeded() const { return exceeded_; }
  // Whether `bytes` more fit in this budget and those around it, for a value about to be made.
  bool fits(std::size_t bytes) const;

  // The innermost budget of this thread, or null.
  static MemoryBudget* current();

  // Takes `bytes` from the budgets of this thread; false, marking them exceeded, when one has no
  // room. Used by the allocation functions only.
  static bool take(std::size_t bytes);
  static void give_back(std::size_t bytes);

  // Leaves this thread's allocations uncounted while it lives: for memory that outlives the
  // budget or whose release must not fail.
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    MemoryBudget* saved_;
  };

 private:
  bool room_for(std::size_t bytes) const;

  std::size_t limit_;
  std::int64_t held_ = 0;
  bool exceeded_ = false;
  MemoryBudget* outer_;
};

}  // namespace base
