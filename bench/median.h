#pragma once

#include <algorithm>

// The figure every benchmark here quotes: the middle of several rounds (the
// upper one of an even count), so one disturbed round on a shared machine
// does not move it.
namespace bench {

template <typename Figures> double Median(Figures figures)
{
    std::sort(figures.begin(), figures.end());
    return figures.empty() ? 0 : double(figures[figures.size() / 2]);
}

} // namespace bench
