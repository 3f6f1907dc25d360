// THandleTable: which handles are issued (never 0, in-use ones skipped, the
// counter wrapping round), taking out, unknown handles, checked adds and
// adds from several threads at once.

#include "firmware/uHandleTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using TTable = THandleTable<int>;

std::shared_ptr<int> Obj(int AValue)
{
    return std::make_shared<int>(AValue);
}

// Files an object under exactly AHandle (which must be free).
void FileAt(TTable &ATable, TDfuHandle AHandle, int AValue)
{
    ATable.SetLastIssued(AHandle - 1);
    ASSERT_EQ(ATable.Add(Obj(AValue)), AHandle);
}

struct TIssueCase {
    const char *Name;
    TDfuHandle Last; // last handle issued before the add
    std::vector<TDfuHandle> InUse; // handles filed beforehand
    TDfuHandle Expected; // handle the add must give
};

void PrintTo(const TIssueCase &ACase, std::ostream *AOut)
{
    *AOut << ACase.Name;
}

class HandleIssue : public ::testing::TestWithParam<TIssueCase> { };

TEST_P(HandleIssue, GivesTheNextFreeNonZeroHandle)
{
    const TIssueCase &c = GetParam();
    TTable table;
    for (TDfuHandle h : c.InUse)
        FileAt(table, h, int(h & 0xFFFF));
    table.SetLastIssued(c.Last);
    EXPECT_EQ(table.Add(Obj(-1)), c.Expected);
    // Nothing filed before was replaced.
    for (TDfuHandle h : c.InUse) {
        const auto found = table.Find(h);
        ASSERT_TRUE(found) << h;
        EXPECT_EQ(*found, int(h & 0xFFFF));
    }
    ASSERT_TRUE(table.Find(c.Expected));
    EXPECT_EQ(*table.Find(c.Expected), -1);
    EXPECT_EQ(table.Count(), c.InUse.size() + 1);
    EXPECT_FALSE(table.Find(DFU_NO_HANDLE));
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleIssue,
                         ::testing::Values(TIssueCase{"FirstIsOne", 0, {}, 1},
                                           TIssueCase{"TopHandleIssued", 0xFFFFFFFE, {}, 0xFFFFFFFF},
                                           TIssueCase{"WrapSkipsZero", 0xFFFFFFFF, {}, 1},
                                           TIssueCase{"WrapSkipsInUse", 0xFFFFFFFF, {1, 2}, 3},
                                           TIssueCase{"InUseOnBothSidesOfZero", 0xFFFFFFFE, {0xFFFFFFFF, 1}, 2},
                                           TIssueCase{"GapAmongInUse", 5, {6, 7, 9}, 8},
                                           TIssueCase{"FreeHandleBeforeInUse", 0xFFFFFFFF, {2}, 1}),
                         [](const ::testing::TestParamInfo<TIssueCase> &info) { return std::string(info.param.Name); });

TEST(HandleTable, CounterRunsOnWithoutReusingAtOnce)
{
    TTable table;
    const TDfuHandle a = table.Add(Obj(1));
    ASSERT_TRUE(table.Take(a));
    // A handle just given back is not the next one issued.
    EXPECT_NE(table.Add(Obj(2)), a);
}

TEST(HandleTable, TakeRemovesAndGivesTheObjectBack)
{
    TTable table;
    const TDfuHandle a = table.Add(Obj(10));
    const TDfuHandle b = table.Add(Obj(20));
    ASSERT_NE(a, b);
    const auto kept = table.Find(a);

    const auto taken = table.Take(a);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken, kept);
    EXPECT_EQ(*taken, 10);
    EXPECT_FALSE(table.Find(a));
    EXPECT_FALSE(table.Take(a));
    EXPECT_EQ(table.Count(), 1u);
    ASSERT_TRUE(table.Find(b));
    EXPECT_EQ(*table.Find(b), 20);
}

TEST(HandleTable, UnknownHandlesGiveNull)
{
    TTable table;
    for (TDfuHandle h : {TDfuHandle(0), TDfuHandle(1), TDfuHandle(0xFFFFFFFF)}) {
        EXPECT_FALSE(table.Find(h)) << h;
        EXPECT_FALSE(table.Take(h)) << h;
    }
    const TDfuHandle a = table.Add(Obj(1));
    EXPECT_FALSE(table.Find(a + 1));
    EXPECT_FALSE(table.Take(a + 1));
    EXPECT_FALSE(table.Find(DFU_NO_HANDLE));
    EXPECT_FALSE(table.Take(DFU_NO_HANDLE));
    EXPECT_EQ(table.Count(), 1u);
}

TEST(HandleTable, NullObjectIsNotFiled)
{
    TTable table;
    EXPECT_EQ(table.Add(nullptr), DFU_NO_HANDLE);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.AddUnless([](const int &) { return false; }, [] { return std::shared_ptr<int>(); }), DFU_NO_HANDLE);
    EXPECT_EQ(table.Count(), 0u);
}

TEST(HandleTable, ForEachVisitsEveryObjectInHandleOrder)
{
    TTable table;
    FileAt(table, 7, 70);
    FileAt(table, 3, 30);
    FileAt(table, 5, 50);
    std::vector<std::pair<TDfuHandle, int>> seen;
    table.ForEach([&](TDfuHandle h, const std::shared_ptr<int> &o) { seen.emplace_back(h, *o); });
    const std::vector<std::pair<TDfuHandle, int>> expected{{3, 30}, {5, 50}, {7, 70}};
    EXPECT_EQ(seen, expected);
}

TEST(HandleTable, AddUnlessRefusesOnClashWithoutMaking)
{
    TTable table;
    const TDfuHandle a = table.Add(Obj(4));
    int made = 0;
    const auto make = [&] {
        ++made;
        return Obj(5);
    };
    EXPECT_EQ(table.AddUnless([](const int &o) { return o == 4; }, make), DFU_NO_HANDLE);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(table.Count(), 1u);

    const TDfuHandle b = table.AddUnless([](const int &o) { return o == 5; }, make);
    EXPECT_EQ(made, 1);
    ASSERT_NE(b, DFU_NO_HANDLE);
    EXPECT_NE(b, a);
    ASSERT_TRUE(table.Find(b));
    EXPECT_EQ(*table.Find(b), 5);
    // Now the clash test sees the new object.
    EXPECT_EQ(table.AddUnless([](const int &o) { return o == 5; }, make), DFU_NO_HANDLE);
    EXPECT_EQ(made, 1);
}

TEST(HandleTable, AddUnlessPassesOnAFailedMakeAndFilesNothing)
{
    TTable table;
    EXPECT_THROW(table.AddUnless([](const int &) { return false; },
                                 []() -> std::shared_ptr<int> { throw std::runtime_error("no thread"); }),
                 std::runtime_error);
    EXPECT_EQ(table.Count(), 0u);
    // The lock was let go: the table still works.
    EXPECT_NE(table.Add(Obj(1)), DFU_NO_HANDLE);
    EXPECT_EQ(table.Count(), 1u);
}

TEST(HandleTable, ConcurrentAddsGiveUniqueHandles)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    TTable table;
    std::vector<std::vector<TDfuHandle>> issued(kThreads);
    std::vector<int> wrongTakes(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                issued[t].push_back(table.Add(Obj(t * kPerThread + i)));
            // Every other handle is taken back by the thread that got it.
            for (int i = 0; i < kPerThread; i += 2) {
                const auto o = table.Take(issued[t][i]);
                if (!o || *o != t * kPerThread + i)
                    ++wrongTakes[t];
            }
        });
    for (auto &th : threads)
        th.join();

    std::set<TDfuHandle> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrongTakes[t], 0) << "thread " << t;
        for (int i = 0; i < kPerThread; ++i) {
            const TDfuHandle h = issued[t][i];
            EXPECT_NE(h, DFU_NO_HANDLE);
            all.insert(h);
            if (i % 2 == 1) {
                const auto o = table.Find(h);
                ASSERT_TRUE(o) << h;
                EXPECT_EQ(*o, t * kPerThread + i);
            }
        }
    }
    EXPECT_EQ(all.size(), std::size_t(kThreads * kPerThread));
    EXPECT_EQ(table.Count(), std::size_t(kThreads * kPerThread / 2));
}

} // namespace
