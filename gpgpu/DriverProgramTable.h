// The table of a device's own programs (the conversion kernels a back end
// builds for itself), as each back end keeps it: by key, each slot holding
// the program and the host it was built with; a slot without a program marks
// a build that failed, remembered until the table is freed.
#pragma once
#include <string>
#include <utility>

namespace VQ::GPGPU {

// The built program of key; null when it was never built; failed(), which
// throws, when its build failed.
template <class Table, class Failed>
auto FindBuiltProgram(Table& programs, const std::string& key, Failed failed) -> decltype(programs.begin()->second.program)
{
    auto it = programs.find(key);
    if (it == programs.end())
        return nullptr;
    if (!it->second.program)
        failed();
    return it->second.program;
}

// The slot of key, emptied for a new build.
template <class Table>
auto& ResetProgramSlot(Table& programs, const std::string& key)
{
    auto& slot = programs[key];
    slot = {};
    return slot;
}

// Frees every program of the table with free(host, program); the table is
// taken first, so that whatever the frees reach finds it empty.
template <class Table, class Free>
void FreePrograms(Table& programs, Free free)
{
    auto table = std::move(programs);
    programs.clear();
    for (auto& [key, slot] : table)
        if (slot.program)
            free(slot.host, slot.program);
}

} // namespace VQ::GPGPU
