#pragma once
// Address arithmetic shared by the register families whose areas come as
// start and end units: every bound is 32-bit unsigned and wraps as the
// option bytes give it.
#include "regmodel/RegisterTypes.h"

#include <initializer_list>

namespace arearules {

inline ProtectArea emptyArea()
{
    ProtectArea a;
    a.startAddress = 0;
    a.endAddress = 0;
    return a;
}

inline quint32 startOf(quint32 base, quint32 v, quint32 unit) { return base + v * unit; }
inline quint32 endOf(quint32 base, quint32 v, quint32 unit) { return base + (v + 1u) * unit - 1u; }

// Covers at least one whole unit: an end field below its start field, a
// page count of 0, or fields that never arrived, protect nothing.
inline bool counts(const ProtectArea& a, quint32 unit)
{
    return a.endAddress >= quint32(a.startAddress + unit - 1u);
}

inline bool overlaps(const ProtectArea& a, quint32 start, quint32 end)
{
    return end >= a.startAddress && start <= a.endAddress;
}

inline bool contains(const ProtectArea& a, quint32 start, quint32 end)
{
    return start >= a.startAddress && end <= a.endAddress;
}

// The DCRP rule: 0 when an area that counts overlaps [start, end], else 1.
inline int outsideOverlapping(std::initializer_list<const ProtectArea*> areas, quint32 unit, quint32 start,
                              quint32 end)
{
    for (const ProtectArea* a : areas)
        if (counts(*a, unit) && overlaps(*a, start, end))
            return 0;
    return 1;
}

// The WP rule: 0 when an area that counts holds the whole of [start, end], else 1.
inline int outsideContaining(std::initializer_list<const ProtectArea*> areas, quint32 unit, quint32 start,
                             quint32 end)
{
    for (const ProtectArea* a : areas)
        if (counts(*a, unit) && contains(*a, start, end))
            return 0;
    return 1;
}

} // namespace arearules
