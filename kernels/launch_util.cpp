#include "kernels/launch_util.h"

#include <cassert>

namespace norvane::kernels {

Status register_single_entry_modules(std::span<const KernelText> texts,
                                     std::span<const device::KernelFn> fns) {
    assert(texts.size() == fns.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The registry copies the entry table, so a local one suffices.
        const device::KernelEntry entry{texts[i].entry, fns[i]};
        NORVANE_TRY(device::register_kernel_module(
            device::KernelModule{texts[i].module_id, texts[i].code, {&entry, 1}}));
    }
    return {};
}

}  // namespace norvane::kernels
