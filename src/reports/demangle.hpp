// Readable C++ names for the symbols of a stack trace, from the Itanium C++
// ABI's mangling as GCC and Clang write it. It covers what the program's own
// functions use: plain and nested names, namespaces (also anonymous), classes
// and templates, constructors and destructors, operators, lambdas and other
// local names, builtin parameter types with pointers, references and
// const/volatile, template arguments and literals, substitutions, vtables,
// thunks and guard variables, and GCC's clone suffixes (".cold",
// ".constprop.0"). Function types, arrays, member pointers and expressions
// are left mangled. Nothing is allocated: the text is formed in the caller's
// buffer, so this may run in a fault handler.
#pragma once

#include <span>
#include <string_view>

namespace kavro {

// The readable form of `symbol` ("_ZN5kavro3sys11exitProcessEj" gives
// "kavro::sys::exitProcess(unsigned int)"), formed in `buffer`; `symbol`
// itself when it is not a mangled name, uses a form not covered, or does not
// fit the buffer.
std::string_view demangle(std::string_view symbol, std::span<char> buffer);

}  // namespace kavro
