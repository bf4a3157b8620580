// Readable names from mangled ones, as GCC and Clang write them; a name the
// demangler does not cover, or that is no mangled name, stays as it is.
#include "reports/demangle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavro {
namespace {

struct DemangleCase {
    const char* mangled;
    const char* readable;
};

const DemangleCase kCases[] = {
    // Plain and nested names, builtin parameter types.
    {"_Z3foov", "foo()"},
    {"_Z3fooicPKcRiOl", "foo(int, char, char const*, int&, long&&)"},
    {"_Z3barhtjmxynoabfdez",
     "bar(unsigned char, unsigned short, unsigned int, unsigned long, long long, "
     "unsigned long long, __int128, unsigned __int128, signed char, bool, float, "
     "double, long double, ...)"},
    {"_ZN5kavro3sys11exitProcessEj", "kavro::sys::exitProcess(unsigned int)"},
    {"_ZN5kavro11runSequenceERNS_9IoContextE", "kavro::runSequence(kavro::IoContext&)"},
    {"_ZN5kavro15durationBetweenENS_9TimestampES0_",
     "kavro::durationBetween(kavro::Timestamp, kavro::Timestamp)"},
    {"_ZN5kavro12_GLOBAL__N_111onFaultLineEPvS1_",
     "kavro::(anonymous namespace)::onFaultLine(void*, void*)"},
    {"_ZL6helperv", "helper()"},
    {"_ZN5kavroL10stopsBegunE", "kavro::stopsBegun"},
    // Member functions: const, constructors, destructors, operators.
    {"_ZNK5kavro10FileStream6handleEv", "kavro::FileStream::handle() const"},
    {"_ZN5kavro10FileStreamC2ERNS_9IoContextENS_6HandleESt4spanIcLm18446744073709551615EE",
     "kavro::FileStream::FileStream(kavro::IoContext&, kavro::Handle, std::span<char, 18446744073709551615ul>)"},
    {"_ZN5kavro5ArenaD1Ev", "kavro::Arena::~Arena()"},
    {"_ZN5kavroeqENS_9TimestampES0_", "kavro::operator==(kavro::Timestamp, kavro::Timestamp)"},
    {"_ZN1AclEv", "A::operator()()"},
    {"_ZN1AcviEv", "A::operator int()"},
    {"_ZNSaIcED2Ev", "std::allocator<char>::~allocator()"},
    // Templates: arguments, literals, return types, template parameters.
    {"_Z3maxIiET_S0_S0_", "int max<int>(int, int)"},
    {"_ZN5kavro6ResultImE5valueEv", "kavro::Result<unsigned long>::value()"},
    {"_Z1fILb1ELi3ELin2EEvv", "void f<true, 3, -2>()"},
    {"_ZNSt6vectorIiSaIiEE9push_backERKi",
     "std::vector<int, std::allocator<int> >::push_back(int const&)"},
    {"_ZN7testing15AssertionResultlsIPKcEERS0_RKT_",
     "testing::AssertionResult& testing::AssertionResult::operator<< <char const*>(char const* const&)"},
    // Local names and lambdas.
    {"_ZZN5kavro1G10runEndTestEvENKUlNS0_9LiveBlockEE_clES1_",
     "kavro::G::runEndTest()::{lambda(kavro::G::LiveBlock)#1}::operator()(kavro::G::LiveBlock) const"},
    {"_ZN5kavro1G4eachIZNS0_10runEndTestEvEUlNS0_9LiveBlockEE_EEvOT_",
     "void kavro::G::each<kavro::G::runEndTest()::{lambda(kavro::G::LiveBlock)#1}>"
     "(kavro::G::runEndTest()::{lambda(kavro::G::LiveBlock)#1}&&)"},
    {"_ZZ4mainENKUlvE0_clEv", "main::{lambda()#2}::operator()() const"},
    {"_ZZ3foovE5count", "foo()::count"},
    // Arrays and functions behind pointers and references.
    {"_ZN5kavro14formatUnsignedEmjRA64_c",
     "kavro::formatUnsigned(unsigned long, unsigned int, char (&) [64])"},
    {"_ZSt15set_new_handlerPFvvE", "std::set_new_handler(void (*)())"},
    // Special names and clone suffixes.
    {"_ZTVN5kavro10FileStreamE", "vtable for kavro::FileStream"},
    {"_ZTIN5kavro9IoContextE", "typeinfo for kavro::IoContext"},
    {"_ZGVZ3foovE1x", "guard variable for foo()::x"},
    {"_ZThn16_N1B1fEv", "non-virtual thunk to B::f()"},
    {"_ZN5kavro15durationBetweenENS_9TimestampES0_.cold",
     "kavro::durationBetween(kavro::Timestamp, kavro::Timestamp) [clone .cold]"},
    {"_Z3bari.constprop.0.isra.0", "bar(int) [clone .constprop.0] [clone .isra.0]"},
    // Left as they are: not mangled, not covered, malformed.
    {"main", "main"},
    {"kavro_signal_return", "kavro_signal_return"},
    {"", ""},
    {"_Z", "_Z"},
    {"_ZN5kavro", "_ZN5kavro"},
    {"_Z3fo", "_Z3fo"},
    {"_Z99foo", "_Z99foo"},
    {"_Z3fooS_", "_Z3fooS_"},            // a substitution that does not exist
    {"_Z3fooT_", "_Z3fooT_"},            // a template parameter without arguments
    {"_ZNC1Ev", "_ZNC1Ev"},              // a constructor without a class
    {"_Z1fM1AFvvE", "_Z1fM1AFvvE"},      // member pointers: not covered
    {"_Z1fIJEEvDpT_", "_Z1fIJEEvDpT_"},  // pack expansions: not covered
    {"_Z3foovjunk", "_Z3foovjunk"},      // text after the name
};

class DemangleTest : public ::testing::TestWithParam<DemangleCase> {};

TEST_P(DemangleTest, GivesTheReadableName) {
    char buffer[1024];
    EXPECT_EQ(demangle(GetParam().mangled, buffer), GetParam().readable);
}

INSTANTIATE_TEST_SUITE_P(Names, DemangleTest, ::testing::ValuesIn(kCases));

TEST(Demangle, KeepsTheMangledNameWhenTheBufferIsTooSmall) {
    char small[10];
    EXPECT_EQ(demangle("_ZN5kavro3sys11exitProcessEj", small), "_ZN5kavro3sys11exitProcessEj");
    char exact[sizeof "foo(int)" - 1];
    EXPECT_EQ(demangle("_Z3fooi", exact), "foo(int)");
}

TEST(Demangle, KeepsDeeplyNestedNamesMangled) {
    const std::string deep = "_Z1f" + std::string(10000, 'P') + "i";
    char buffer[1024];
    EXPECT_EQ(demangle(deep, buffer), deep);
}

}  // namespace
}  // namespace kavro
