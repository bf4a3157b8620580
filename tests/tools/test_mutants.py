"""The mutation operators of tools/mutants.py on lines whose mutants are known.

Run: python3 tests/tools/test_mutants.py
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import mutants  # noqa: E402

# Each line with every mutant that it must give, as (operator, mutated line).
CASES = [
    ("    if (n < limit) {", {
        ("relational", "    if (n <= limit) {"),
        ("negate", "    if (!(n < limit)) {")}),
    ("    return a >= b && c != 0;", {
        ("relational", "    return a > b && c != 0;"),
        ("relational", "    return a >= b && c == 0;"),
        ("constant", "    return a >= b && c != 1;")}),
    ("    x = y == z;", {
        ("relational", "    x = y != z;"),
        ("remove", "    {}")}),
    ("    count += 0x1F;", {
        ("constant", "    count += 0x20;"),
        ("constant", "    count += 0x1E;"),
        ("remove", "    {}")}),
    ("    total = 1'000u;", {
        ("constant", "    total = 1001u;"),
        ("constant", "    total = 999u;"),
        ("remove", "    {}")}),
    ("    s = copy(destination, source);", {
        ("swap", "    s = copy(source, destination);"),
        ("remove", "    {}")}),
    ("    f(a, g(b, c));", {
        ("swap", "    f(g(b, c), a);"),
        ("swap", "    f(a, g(c, b));"),
        ("remove", "    {}")}),
    ("    while (!done) {", {("negate", "    while (!(!done)) {")}),
    ("    if (Status s = write(out); s.failed()) {", {
        ("negate", "    if (Status s = write(out); !(s.failed())) {")}),
    ("        return true;", {("return", "        return false;")}),
    ("        return false;", {("return", "        return true;")}),
    ("    return Status::success();", {("return", "    return ErrorKind::Unexpected;")}),
    ("    return ErrorKind::WriteFailed;", {("return", "    return Status::success();")}),
    ("    --length;", {("remove", "    {}")}),
    # Templates are not comparisons; a declaration's parameters are not
    # arguments; a declaration is not a statement to remove.
    ("    std::array<char, N> a{};", set()),
    ("Status write(OutputStream& out, std::size_t n);", set()),
    ("    const Item* found = lookup(key);", set()),
    ("const Item* find(Key, Table);", set()),
    ("std::span<char> cut(Span, Size);", set()),
    ("Status write(Stream, Size);", set()),
    ("    y = larger(a, a);", {("remove", "    {}")}),
    ("    x = y; // if (a < b) f(1, 2)", {("remove", "    {} // if (a < b) f(1, 2)")}),
    ("    /* a < b, 1 */ y = 2;", {
        ("constant", "    /* a < b, 1 */ y = 3;"),
        ("constant", "    /* a < b, 1 */ y = 1;"),
        ("remove", "    /* a < b, 1 */ {}")}),
    ('    write(out, "a < b", \'1\');', {
        ("swap", '    write("a < b", out, \'1\');'),
        ("swap", '    write(out, \'1\', "a < b");'),
        ("remove", "    {}")}),
    ("#include <cstdint>", set()),
    ("#define LIMIT (a < 2)", set()),
    ("    static_assert(sizeof(T) == 8);", set()),
    ("    y = x.first;", {("remove", "    {}")}),
    # An attribute's arguments are a set: their order means nothing.
    ('__attribute__((no_sanitize("address", "undefined"))) bool f(int a) {', set()),
    ('[[gnu::no_sanitize("address", "undefined")]] int g();', set()),
    ('    [[maybe_unused]] int y = f(a, b);', {
        ("swap", '    [[maybe_unused]] int y = f(b, a);')}),
]


def mutants_of(text, lines):
    return {(m.operator, m.mutated) for m in mutants.file_mutants("f.cpp", text, lines)}


class Operators(unittest.TestCase):
    def test_each_line_gives_its_mutants(self):
        for line, expected in CASES:
            with self.subTest(line=line):
                self.assertEqual(mutants_of(line, {1}), expected)

    def test_block_comments_raw_strings_and_continued_directives_are_left_alone(self):
        text = "\n".join([
            "/* if (a < b)",
            "   return true; */",
            'auto s = R"(x < 1, "y = 2")";',
            "#define TWICE(x) \\",
            "    ((x) + (x) > 1)",
            "int f() { return g(1); }",
        ])
        self.assertEqual(mutants_of(text, {1, 2, 3, 4, 5}), set())
        self.assertEqual(mutants_of(text, {6}), {("constant", "int f() { return g(2); }"),
                                                 ("constant", "int f() { return g(0); }")})

    def test_only_the_wanted_lines(self):
        text = "x = 1;\ny = 2;\n"
        self.assertEqual({m.line for m in mutants.file_mutants("f.cpp", text, {2})}, {2})

    def test_a_continued_expression_is_not_removed(self):
        text = "    total = first +\n        second(a);\n"
        self.assertEqual({m.operator for m in mutants.file_mutants("f.cpp", text, {2})}, set())


class RecordedBuild:
    """Stands in for the mutant build: records each test run's selection,
    and fails the run that names the failing test."""

    def __init__(self, failing=None):
        self.runs = []
        self.failing = failing

    def run_tests(self, exclude, include, timeout):
        self.runs.append((exclude, include))
        failed = self.failing is not None and self.failing in (include or "")
        return not failed, {self.failing: (False, 1.0)} if failed else {}, False


NAMES = ["Suite/Case.Name/0  # GetParam() = 1", "kavro_binary", "kavro_faults",
         "kavro_windows", "kavro_arm64", "kavro_arm64_system"]
TIMES = {NAMES[0]: 0.1, "kavro_binary": 3.0, "kavro_faults": 40.0, "kavro_windows": 60.0,
         "kavro_arm64": 9.0}


class Stages(unittest.TestCase):
    def test_quick_tests_first_then_the_slow_ones_by_name(self):
        build = RecordedBuild()
        tests = NAMES[:5]
        outcome = mutants.run_stages(build, NAMES, tests, TIMES, 600, "^kavro_arm64_system$")
        self.assertEqual(outcome, "survived")
        self.assertEqual(build.runs, [
            ("(^kavro_arm64_system$)|"
             "(^(kavro_faults|kavro_windows|kavro_arm64|kavro_arm64_system)$)", None),
            (None, "^(kavro_faults|kavro_windows|kavro_arm64)$")])

    def test_a_file_of_one_cross_build_runs_its_tests_only(self):
        build = RecordedBuild(failing="kavro_windows")
        self.assertEqual(mutants.run_stages(build, NAMES, ["kavro_windows"], TIMES, 600, ""),
                         "killed by kavro_windows")
        self.assertEqual(build.runs, [(None, "^(kavro_windows)$")])


class StagedBuild(RecordedBuild):
    """Also records what each mutant builds; the unit tests' program is
    rebuilt unless `unit_unchanged`."""

    def __init__(self, failing=None, unit_unchanged=False, objects_unchanged=False):
        super().__init__(failing)
        self.built = []
        self.unit_unchanged = unit_unchanged
        self.objects_unchanged = objects_unchanged

    def host_objects(self):
        return ORIGINAL_OBJECTS if self.objects_unchanged else {"kavro.o": b"mutated"}

    def has_target(self, target):
        return True

    def run_tests(self, exclude, include, timeout):
        if self.failing == UNIT and include is None:
            self.runs.append((exclude, include))
            return False, {UNIT: (False, 1.0)}, False
        return super().run_tests(exclude, include, timeout)

    def build_target(self, target):
        self.built.append(target)
        return True, not self.unit_unchanged

    def compile(self, folders):
        self.built.extend(folders)
        return True


ORIGINAL_OBJECTS = {"kavro.o": b"original"}
FOLDERS = {"": "build", "windows": "build/windows", "arm64": "build/arm64"}
UNIT = "Suite/Case.Name/0  # GetParam() = 1"
# Every test but the full-system one, in a mutant of a file that the host
# build and both cross builds compile.
EVERYWHERE = (["", "windows", "arm64"], NAMES[:5])
UNIT_STAGE = ("(^kavro_arm64_system$)|(^(" + "|".join(NAMES[1:]) + ")$)", None)
HOST_STAGES = [(None, "^(kavro_binary)$"), (None, "^(kavro_faults)$")]
CROSS_STAGES = [(None, "^(kavro_windows|kavro_arm64)$")]


class Mutant(unittest.TestCase):
    def run_mutant(self, build, homes, tests):
        return mutants.run_mutant(build, FOLDERS, homes, NAMES, tests, TIMES, 600,
                                  "^kavro_arm64_system$", ORIGINAL_OBJECTS)

    def test_a_unit_test_kills_before_anything_else_is_built(self):
        build = StagedBuild(failing=UNIT)
        self.assertEqual(self.run_mutant(build, *EVERYWHERE), "killed by " + UNIT)
        self.assertEqual(build.built, [mutants.UNIT_TEST_TARGET])
        self.assertEqual(build.runs, [UNIT_STAGE])

    def test_a_host_test_kills_before_the_cross_builds(self):
        build = StagedBuild(failing="kavro_faults")
        self.assertEqual(self.run_mutant(build, *EVERYWHERE), "killed by kavro_faults")
        self.assertEqual(build.built, [mutants.UNIT_TEST_TARGET, "build"])
        self.assertEqual(build.runs, [UNIT_STAGE] + HOST_STAGES)

    def test_a_survivor_of_the_host_builds_and_tests_the_cross_programs(self):
        build = StagedBuild()
        self.assertEqual(self.run_mutant(build, *EVERYWHERE), "survived")
        self.assertEqual(build.built, [mutants.UNIT_TEST_TARGET, "build", "build/windows",
                                       "build/arm64"])
        self.assertEqual(build.runs, [UNIT_STAGE] + HOST_STAGES + CROSS_STAGES)

    def test_unit_tests_of_an_unchanged_program_are_not_run(self):
        build = StagedBuild(unit_unchanged=True)
        self.assertEqual(self.run_mutant(build, [""], NAMES[:3]), "survived")
        self.assertEqual(build.runs, HOST_STAGES)

    def test_code_for_another_processor_goes_straight_to_the_cross_tests(self):
        # Every object of the host build as it was: its tests cannot see it.
        build = StagedBuild(objects_unchanged=True)
        self.assertEqual(self.run_mutant(build, *EVERYWHERE), "survived")
        self.assertEqual(build.built, [mutants.UNIT_TEST_TARGET, "build", "build/windows",
                                       "build/arm64"])
        self.assertEqual(build.runs, CROSS_STAGES)

    def test_a_file_of_one_cross_build_builds_and_tests_only_that(self):
        build = StagedBuild()
        self.assertEqual(self.run_mutant(build, ["windows"], ["kavro_windows"]), "survived")
        self.assertEqual(build.built, ["build/windows"])
        self.assertEqual(build.runs, [(None, "^(kavro_windows)$")])


class Sample(unittest.TestCase):
    def test_one_mutant_of_each_line_before_a_second_of_any(self):
        found = [mutants.Mutant("f.cpp", line, "constant", "", str(k), "")
                 for line in (1, 2, 3) for k in range(4)]
        for seed in (1, 2, 3):
            picked = mutants.sample(found, 3, seed)
            self.assertEqual([m.line for m in picked], [1, 2, 3])
            self.assertEqual(picked, mutants.sample(found, 3, seed))
            self.assertEqual(len({m.line for m in mutants.sample(found, 6, seed)}), 3)


class First(unittest.TestCase):
    def test_the_files_it_finds_come_first_each_group_in_order(self):
        found = [mutants.Mutant(path, line, "constant", "", "", "")
                 for path, line in (("a.cpp", 1), ("b.cpp", 2), ("c.cpp", 3), ("b.cpp", 4))]
        self.assertEqual([(m.path, m.line) for m in mutants.first_of(found, r"^(b|c)\.")],
                         [("b.cpp", 2), ("c.cpp", 3), ("b.cpp", 4), ("a.cpp", 1)])
        self.assertEqual(mutants.first_of(found, None), found)


if __name__ == "__main__":
    unittest.main(verbosity=2)
