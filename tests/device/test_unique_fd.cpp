// TUniqueFd: a descriptor is closed exactly once, by whoever holds it last.
#include "device/uUniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// fcntl with F_GETFD fails with -1 once the number no longer names an open descriptor, so this
// reports whether the number is still open in this process.
bool IsOpen(int Fd)
{
    return ::fcntl(Fd, F_GETFD) != -1;
}

// A pipe's two ends; the write end stays open here, so the read end's number
// is not handed out again while a case looks at it.
struct TPipe {
    // The read end is a plain int so each case can hand it to a TUniqueFd of its own. It stays -1
    // if pipe fails, which every case catches with ASSERT_GE before using it.
    int Read = -1;
    TUniqueFd Write;
    TPipe()
    {
        int fds[2];
        // Both ends are stored only when pipe succeeds; otherwise Write holds nothing.
        if (::pipe(fds) == 0) {
            Read = fds[0];
            Write.Reset(fds[1]);
        }
    }
};

TEST(UniqueFd, ClosesOnceWhereverItIsHanded)
{
    {
        SCOPED_TRACE("closed when its owner goes");
        TPipe p;
        ASSERT_GE(p.Read, 0);
        {
            TUniqueFd fd(p.Read);
            EXPECT_TRUE(fd.Valid());
            EXPECT_EQ(fd.Get(), p.Read);
        }
        // The inner owner's destructor has run by here, so the read end must be closed.
        EXPECT_FALSE(IsOpen(p.Read));
    }
    {
        SCOPED_TRACE("a move hands it on; the moved-from owner closes nothing");
        TPipe p;
        ASSERT_GE(p.Read, 0);
        TUniqueFd to;
        {
            TUniqueFd from(p.Read);
            // After the move the source must report invalid: its destructor at the end of this
            // scope then leaves the descriptor open, which the check below relies on.
            to = std::move(from);
            EXPECT_FALSE(from.Valid());
        }
        EXPECT_TRUE(IsOpen(p.Read));
        TUniqueFd constructed(std::move(to));
        EXPECT_FALSE(to.Valid());
        EXPECT_EQ(constructed.Get(), p.Read);
        constructed.Reset();
        EXPECT_FALSE(IsOpen(p.Read));
        EXPECT_FALSE(constructed.Valid());
    }
    {
        SCOPED_TRACE("assigning over an owner closes what it held");
        TPipe a, b;
        ASSERT_GE(a.Read, 0);
        ASSERT_GE(b.Read, 0);
        TUniqueFd fd(a.Read);
        // The assignment closes a's read end, which fd held, and takes over b's from the
        // temporary.
        fd = TUniqueFd(b.Read);
        EXPECT_FALSE(IsOpen(a.Read));
        EXPECT_TRUE(IsOpen(b.Read));
        fd.Reset();
        EXPECT_FALSE(IsOpen(b.Read));
    }
    {
        SCOPED_TRACE("released, it is the caller's to close");
        TPipe p;
        ASSERT_GE(p.Read, 0);
        int kept = -1;
        {
            TUniqueFd fd(p.Read);
            // Release hands the number back without closing it: fd's destructor closes nothing,
            // and the test closes kept itself.
            kept = fd.Release();
            EXPECT_FALSE(fd.Valid());
        }
        EXPECT_EQ(kept, p.Read);
        EXPECT_TRUE(IsOpen(kept));
        ::close(kept);
    }
}

} // namespace
