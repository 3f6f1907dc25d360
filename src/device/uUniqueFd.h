#pragma once
// A POSIX file descriptor with one owner, closed when the owner goes: an
// early return cannot leak it, and moving it hands the descriptor on, so no
// path closes it twice. Release() gives it up to a caller that keeps it
// elsewhere (an atomic, a C library that closes it itself).
#include <unistd.h>

#include <utility>

class TUniqueFd {
public:
    TUniqueFd() = default;
    explicit TUniqueFd(int Fd) : FFd(Fd) { }
    ~TUniqueFd() { Reset(); }
    TUniqueFd(TUniqueFd &&Other) noexcept : FFd(Other.Release()) { }
    TUniqueFd &operator=(TUniqueFd &&Other) noexcept
    {
        if (this != &Other)
            Reset(Other.Release());
        return *this;
    }
    TUniqueFd(const TUniqueFd &) = delete;
    TUniqueFd &operator=(const TUniqueFd &) = delete;

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    explicit operator bool() const { return Valid(); }

    // Closes the descriptor held (if any) and holds Fd instead.
    void Reset(int Fd = -1)
    {
        const int old = std::exchange(FFd, Fd);
        if (old >= 0)
            ::close(old);
    }
    // The descriptor, no longer owned here.
    [[nodiscard]] int Release() { return std::exchange(FFd, -1); }

private:
    int FFd = -1;
};
