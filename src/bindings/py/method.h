// One declaration per Python method; everything else is produced from it.
//
// A declaration is a constexpr `py::Method` object: the method's name, its parameters
// written as the text signature shows them, its docstring and its body. From it,
// `py::def<Frame, kDecl>()` makes the `PyMethodDef` entry:
//
//   - the docstring "<name>($self, <params>)\n--\n\n<doc>" (no "$self, " for a static
//     method), so __text_signature__ and __doc__ come from the one declaration;
//   - the argument binder: the parameter names, the number of required parameters (those
//     without "=<default>") and the callable named in binder errors, "<Class>.<name>()";
//   - the C entry point: METH_NOARGS when there are no parameters, else
//     METH_FASTCALL | METH_KEYWORDS (for "__new__", the tp_new slot: new_slot); it runs
//     inside py::guard, binds and converts every argument into the body's parameter
//     types (in order, before anything else), then hands them to the frame.
//
// The frame (`Frame::run`) is the class's: it decides what the body's first parameter
// is (e.g. `PyObject* self` for a body that does its own locking, or the engine for a
// body that is just the engine call; see bindings/database_method.h). All the texts are
// built at compile time and the body is a template argument, so a call costs what the
// hand-written frame cost: the body is called directly and inlined.
//
//   constexpr py::Method kNodeExists{
//       .name = "node_exists",
//       .params = "node_id",
//       .call = [](Engine& db, int64_t node_id) { return db.node_exists(...); },
//   };
//   const PyMethodDef kMethods[] = {py::def<DbFrame, kNodeExists>(), ...};
//
// Parameter defaults are only texts for the signature: a parameter not given keeps its
// value-initialised C++ value; std::optional<T> tells "not given" (and takes None), and
// Defaulted<T, V> gives another value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings/py/args.h"
#include "bindings/py/convert.h"
#include "bindings/py/errors.h"

namespace zentoq::py {

// The default result conversion: convert.h's to_python.
struct ToPython {
  template <typename T>
  PyObject* operator()(const T& v) const {
    return to_python(v);
  }
};

// A parameter whose C++ value when not given is `V` (not T{}): the body takes
// `Defaulted<double, 0.5> threshold` and reads it as a double. Given arguments convert
// as T does (None is refused unless T takes it).
template <typename T, auto V>
struct Defaulted {
  T value = V;
  operator T() const { return value; }
};
template <typename T, auto V>
struct Converter<Defaulted<T, V>> {
  static bool from_py(PyObject* obj, Defaulted<T, V>& out) { return Converter<T>::from_py(obj, out.value); }
};

enum class Access { Read, Write };

template <typename Call, typename Out = ToPython>
struct Method {
  const char* name;
  const char* params = "";  // "node_id, key=None": as the text signature shows them
  const char* doc = "";
  Call call;
  Out out{};  // converts the body's value when the frame builds the result
  // A body returning Result/Status raises "Failed to <action>: <error>", or the
  // error's display text alone when the action is "".
  const char* action = nullptr;
  Access access = Access::Read;  // how the frame takes the handle lock
  bool is_static = false;        // METH_STATIC: no self; the body's first parameter is null
};

namespace method_detail {

constexpr size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

template <size_t N>
struct Text {
  std::array<char, N + 1> chars{};
  constexpr void put(size_t& at, const char* s) {
    for (size_t i = 0; s[i]; ++i) chars[at++] = s[i];
  }
  constexpr const char* c_str() const { return chars.data(); }
  constexpr std::string_view view() const { return {chars.data(), N}; }
};

// The parameter list "a, b=1, c=None" read as names: each name ends at ',' or '=' and
// blanks around it are skipped.
constexpr size_t count_params(const char* p) {
  size_t n = 0;
  bool in_name = false;
  for (size_t i = 0; p[i]; ++i) {
    if (p[i] == ',') {
      in_name = false;
    } else if (p[i] != ' ' && !in_name) {
      in_name = true, ++n;
    }
  }
  return n;
}

constexpr size_t count_required(const char* p) {
  size_t required = 0;
  bool has_default = false, any = false;
  for (size_t i = 0;; ++i) {
    if (p[i] == ',' || p[i] == '\0') {
      if (any && !has_default) ++required;
      if (!p[i]) break;
      has_default = any = false;
    } else if (p[i] == '=') {
      has_default = true;
    } else if (p[i] != ' ') {
      any = true;
    }
  }
  return required;
}

// The names, each followed by a NUL, in one buffer.
template <size_t N>
constexpr Text<N> names_buffer(const char* p) {
  Text<N> t;
  size_t at = 0;
  bool in_name = false, skipping = false;
  for (size_t i = 0; p[i]; ++i) {
    const char c = p[i];
    if (c == ',') {
      skipping = false;
    } else if (skipping) {
      continue;
    } else if (c == ' ' || c == '=') {
      if (in_name) skipping = true;  // the rest up to ',' is the default's text
    } else {
      t.chars[at++] = c;
      in_name = true;
      continue;
    }
    if (in_name) t.chars[at++] = '\0';
    in_name = false;
  }
  return t;
}

template <typename F>
struct Callable : Callable<decltype(&F::operator())> {};
template <typename C, typename R, typename First, typename... A>
struct Callable<R (C::*)(First, A...) const> {
  using first = First;
  using args = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename First, typename... A>
struct Callable<R (*)(First, A...)> {
  using first = First;
  using args = std::tuple<std::decay_t<A>...>;
};

}  // namespace method_detail

// The texts of one declaration, built at compile time. `Class` is e.g. "Database", or
// "" for a module function.
template <const char* Class, const auto& D>
struct MethodTexts {
  static constexpr size_t kParams = method_detail::count_params(D.params);
  static constexpr size_t kRequired = method_detail::count_required(D.params);
  // A module function: no class, no self in the signature, "<name>()" in binder errors.
  static constexpr bool kModule = Class[0] == '\0';

  static constexpr auto make_doc() {
    using method_detail::length;
    constexpr const char* self = (D.is_static || kModule) ? "" : (kParams ? "$self, " : "$self");
    constexpr size_t n = length(D.name) + 1 + length(self) + length(D.params) + 6 + length(D.doc);
    method_detail::Text<n> t;
    size_t at = 0;
    t.put(at, D.name);
    t.put(at, "(");
    t.put(at, self);
    t.put(at, D.params);
    t.put(at, ")\n--\n\n");
    t.put(at, D.doc);
    return t;
  }
  static constexpr auto make_callable() {
    using method_detail::length;
    constexpr size_t n = length(Class) + (kModule ? 0 : 1) + length(D.name) + 2;
    method_detail::Text<n> t;
    size_t at = 0;
    t.put(at, Class);
    if (!kModule) t.put(at, ".");
    t.put(at, D.name);
    t.put(at, "()");
    return t;
  }
  // "(<params>)": a class's constructor signature in its docstring (py::ClassDecl).
  static constexpr auto make_paren_params() {
    method_detail::Text<method_detail::length(D.params) + 2> t;
    size_t at = 0;
    t.put(at, "(");
    t.put(at, D.params);
    t.put(at, ")");
    return t;
  }
  static constexpr auto kDoc = make_doc();
  static constexpr auto kParenParams = make_paren_params();
  static constexpr auto kCallable = make_callable();
  static constexpr auto kNameChars = method_detail::names_buffer<method_detail::length(D.params)>(D.params);
  static constexpr auto make_names() {
    std::array<const char*, kParams> names{};
    size_t at = 0;
    for (size_t i = 0; i < kParams; ++i) {
      names[i] = kNameChars.chars.data() + at;
      while (kNameChars.chars[at]) ++at;
      ++at;
    }
    return names;
  }
  static constexpr std::array<const char*, kParams> kNames = make_names();
  static constexpr Signature kSignature{kCallable.view(), kNames, kRequired};
};

// The frame's result step for a body's value: a Result/Status raises (as `action`
// says) or goes on with its value (None for Status); a plain value is
// converted by the declaration's `out`.
template <typename T>
inline constexpr bool kIsResult = false;
template <typename T>
  requires std::is_base_of_v<std::expected<typename T::value_type, typename T::error_type>, T>
inline constexpr bool kIsResult<T> = true;

template <const auto& D, typename V>
PyObject* finish(V&& v) {
  using T = std::decay_t<V>;
  if constexpr (kIsResult<T>) {
    static_assert(D.action != nullptr, "a body returning Result/Status names its failed action");
    if (!v) {
      if constexpr (D.action[0] == '\0') return raise_db_error(v.error());
      return raise_failed(D.action, v.error());
    }
    if constexpr (std::is_void_v<typename T::value_type>) {
      Py_RETURN_NONE;
    } else {
      return D.out(std::move(*v));
    }
  } else {
    return D.out(std::forward<V>(v));
  }
}

namespace method_detail {

// The converted arguments of a call, one per declared parameter: the body's parameters
// after its first, unless the frame says otherwise (`Frame::Args<D>`, for a frame that
// takes some arguments itself, such as a `db` parameter it borrows).
template <typename Frame, const auto& D>
struct FrameArgs {
  using type = typename Callable<std::decay_t<decltype(D.call)>>::args;
};
template <typename Frame, const auto& D>
  requires requires { typename Frame::template Args<D>; }
struct FrameArgs<Frame, D> {
  using type = typename Frame::template Args<D>;
};

// Their values before binding, which parameters not given keep: value-initialised,
// unless the frame gives others (`Frame::initial_args<D>()`).
template <typename Frame, const auto& D>
typename FrameArgs<Frame, D>::type initial_args() {
  if constexpr (requires { Frame::template initial_args<D>(); }) {
    return Frame::template initial_args<D>();
  } else {
    return {};
  }
}

}  // namespace method_detail

// Binds and converts the arguments (`bind(signature, outputs...)`), then hands them to
// the frame.
template <typename Frame, const auto& D, typename Bind>
PyObject* bind_and_run(PyObject* self, Bind&& bind) {
  using Texts = MethodTexts<Frame::kClass, D>;
  using Args = typename method_detail::FrameArgs<Frame, D>::type;
  static_assert(std::tuple_size_v<Args> == Texts::kParams, "the body takes one parameter per declared name");
  return guard([&]() -> PyObject* {
    Args a = method_detail::initial_args<Frame, D>();
    if (!std::apply([&](auto&... xs) { return bind(Texts::kSignature, xs...); }, a)) return nullptr;
    return std::apply([&](auto&... xs) { return Frame::template run<D>(self, xs...); }, a);
  });
}

template <typename Frame, const auto& D>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bind_and_run<Frame, D>(
      self, [&](const Signature& sig, auto&... xs) { return parse_args(sig, args, nargs, kwnames, xs...); });
}

// The constructor slot (tp_new) of a declaration named "__new__": the arguments come as
// a tuple and a dict; the body's first parameter is the type being instantiated.
template <typename Frame, const auto& D>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return bind_and_run<Frame, D>(reinterpret_cast<PyObject*>(type), [&](const Signature& sig, auto&... xs) {
    return parse_args_tuple(sig, args, kwargs, xs...);
  });
}

template <typename Frame, const auto& D>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* { return Frame::template run<D>(self); });
}

// The frame of a class whose bodies do all their work themselves: the body's first
// parameter is self (null for a static method, the type for "__new__"). `Class` names a
// static array holding the class name.
template <const char* Class>
struct ClassFrame {
  static constexpr const char* kClass = Class;
  template <const auto& D, typename... A>
  static PyObject* run(PyObject* self, A&... xs) {
    return D.call(self, std::move(xs)...);
  }
};

// The frame of module functions: the body's first parameter is the module.
inline constexpr char kNoClass[] = "";
using ModuleFrame = ClassFrame<kNoClass>;

// The tp_new slot of a "__new__" declaration, and the constructor signature its class's
// py::ClassDecl shows, "(<params>)".
template <typename Frame, const auto& D>
void* new_slot() {
  return reinterpret_cast<void*>(&new_entry<Frame, D>);
}
template <typename Frame, const auto& D>
constexpr const char* constructor_signature() {
  return MethodTexts<Frame::kClass, D>::kParenParams.c_str();
}

// The method-table entry of a declaration.
template <typename Frame, const auto& D>
PyMethodDef def() {
  using Texts = MethodTexts<Frame::kClass, D>;
  const int static_flag = D.is_static ? METH_STATIC : 0;
  if constexpr (Texts::kParams == 0) {
    return PyMethodDef{D.name, &noargs_entry<Frame, D>, METH_NOARGS | static_flag, Texts::kDoc.c_str()};
  } else {
    return PyMethodDef{D.name, fastcall(&fast_entry<Frame, D>), kFastcall | static_flag, Texts::kDoc.c_str()};
  }
}

}  // namespace zentoq::py
