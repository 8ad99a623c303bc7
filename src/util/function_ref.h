// FunctionRef<R(Args...)>: a callable passed by reference through an interface that
// cannot take a template (a virtual function), as one object pointer and one function
// pointer. It does not own the callable: the callable must outlive every call, which a
// FunctionRef made for the duration of one call (its usual use) guarantees.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zentoq {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  // Implicit, so that a lambda can be passed where a FunctionRef is taken.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace zentoq
