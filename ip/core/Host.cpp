#include "ip/core/Host.h"

namespace VQ::IP {

void Host::ProgressState::Map(uint64_t& done, uint64_t& total) const
{
    for (const Level& l : level) {
        if (total == 0) {
            done = 0;
            total = 1;
        }
        if (l.count <= 1)
            continue;
        if (l.index < l.count) {
            done = l.weight * done * 1000 / total + l.index * 1000;
            total = l.count * 1000;
        } else {
            done = total = l.count * 1000;
        }
    }
}

} // namespace VQ::IP
