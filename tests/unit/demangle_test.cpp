// Readable names from mangled ones, as GCC and Clang write them; a name the
// demangler does not cover, or that is no mangled name, stays as it is.
#include "reports/demangle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fault_report_stack.hpp"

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
    {"_Z1fIJiJjEEEvv", "void f<int, unsigned int>()"},  // argument packs, one inside another
    {"_Z1fIJEEvv", "void f<>()"},
    {"_Z1gIL_Z1gIL_Z1gEEEE", "g<g<g> >"},  // literals naming functions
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
    // Substitutions past the ninth: numbered in base 36, A standing for 10.
    {"_Z1fPiPKiPcPKcPaPKaPhPKhSA_S9_",
     "f(int*, int const*, char*, char const*, signed char*, signed char const*, "
     "unsigned char*, unsigned char const*, unsigned char const*, unsigned char const)"},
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

// Two-digit substitution numbers: S10_ is the 38th candidate, SZ_ the 37th.
TEST(Demangle, ReadsSubstitutionNumbersInBase36) {
    const std::string mangled = "_Z1f" + std::string(40, 'P') + "iS10_SZ_";
    const std::string readable = "f(int" + std::string(40, '*') + ", int" + std::string(38, '*') +
                                 ", int" + std::string(37, '*') + ")";
    char buffer[1024];
    EXPECT_EQ(demangle(mangled, buffer), readable);
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string result;
    result.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

// Names nested past any real one, along each path on which the grammar
// recurses, stay mangled; the shallow ones still read. The report's stack
// holds them all, also those that write nothing as they nest.
TEST(Demangle, BoundsTheNestingOfEveryRecursion) {
    struct Nesting {
        const char* name;
        std::string (*mangled)(std::size_t depth);
        const char* readableAtDepth2;
    };
    const Nesting nestings[] = {
        {"pointers", [](std::size_t n) { return "_Z1f" + std::string(n, 'P') + "i"; }, "f(int**)"},
        {"argument packs",
         [](std::size_t n) {
             return "_Z1fI" + std::string(n, 'J') + "i" + std::string(n, 'E') + "Evv";
         },
         "void f<int>()"},
        {"local names", [](std::size_t n) { return "_Z" + repeated("Z1fvE", n) + "1x"; },
         "f()::f()::x"},
        {"template arguments",
         [](std::size_t n) { return "_Z1f" + repeated("N1AI", n) + "i" + repeated("EE", n); },
         "f(A<A<int> >)"},
        {"literal encodings",
         [](std::size_t n) { return "_Z" + repeated("1gIL_Z", n) + "1g" + repeated("EE", n); },
         "g<g<g> >"},
    };
    testing::FaultReportStack stack;
    ASSERT_TRUE(stack.started());
    stack.run([&] {
        for (const Nesting& nesting : nestings) {
            SCOPED_TRACE(nesting.name);
            char buffer[1024];
            EXPECT_EQ(demangle(nesting.mangled(2), buffer), nesting.readableAtDepth2);
            for (const std::size_t depth : {100, 2000, 40000}) {
                const std::string deep = nesting.mangled(depth);
                EXPECT_EQ(demangle(deep, buffer), deep) << depth;
            }
        }
    });
}

}  // namespace
}  // namespace kavro
