#include "kernels/kronecker_direct_provider.h"

#include <string_view>

#include "device/grid.h"
#include "device/kernel.h"
#include "kernels/kernel_args.h"
#include "kernels/launch_util.h"

namespace norvane::kernels::kronecker_direct_provider {
namespace {

using kernels::detail::arg;

constexpr std::string_view kModuleId = "kernels::kronecker_direct_provider";
constexpr std::string_view kModuleCode = "norvane host kernels: kronecker_direct_provider v1";

void kernel_extract_diagonal(const device::LaunchShape& s, void* const* a) {
    float* diag = arg<float*>(a, 0);
    const auto base_diag = arg<float>(a, 1);
    const float* B = arg<const float*>(a, 2);
    const auto outputscale = arg<float>(a, 3);
    const auto n = arg<std::int64_t>(a, 4);
    const auto T = arg<std::int64_t>(a, 5);
    const auto nT = arg<std::int64_t>(a, 6);
    const float scale = base_diag * outputscale;  // rounded before the product with B[t, t]
    device::for_each_index_1d(s, nT, [&](std::int64_t i) {
        const std::int64_t t = n == 0 ? 0 : i / n;
        diag[i] = scale * B[t * T + t];
    });
}

constexpr device::KernelEntry kEntries[] = {{"kernel_extract_diagonal", kernel_extract_diagonal}};

}  // namespace

Status launch_extract_diagonal(device::GpuContext& ctx, float* diag, float base_diag,
                               const float* B, float outputscale, std::int64_t n,
                               std::int64_t num_tasks, std::int64_t nT) {
    static const Status registered =
        device::register_kernel_module(device::KernelModule{kModuleId, kModuleCode, kEntries});
    NORVANE_TRY(registered);
    return ctx.launch_kernel(kModuleId, "kernel_extract_diagonal", kModuleCode, linear_shape(nT),
                             diag, base_diag, B, outputscale, n, num_tasks, nT);
}

}  // namespace norvane::kernels::kronecker_direct_provider
