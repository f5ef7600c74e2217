#pragma once
// Runs a callable when a scope ends, however it ends.
#include <utility>

namespace trelvex {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  // A destructor must not raise: what the callable throws is dropped.
  ~ScopeExit() noexcept {
    try {
      f_();
    } catch (...) {
    }
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace trelvex
