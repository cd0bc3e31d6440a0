// IdentityPreconditioner: M = I, for the unpreconditioned instances of the
// batched CG solver, which use only its application.
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"
#include "kernels/cg_solver.h"

namespace norvane::kernels {

struct IdentityPreconditioner {
    std::int64_t n = 0;  // not read by any operation

    // out <- in (n x num_cols block) by one kernel_copy launch; with `sync`
    // the context is synchronised afterwards.
    Status apply_precond(device::GpuContext& ctx, const float* in, float* out, std::int64_t n,
                         std::int64_t num_cols, bool sync) const {
        NORVANE_TRY(cg_solver::launch_copy(ctx, out, in, n * num_cols));
        if (sync) return ctx.synchronize();
        return {};
    }

    // Not a sampling preconditioner: callers draw their own probes.
    Status sample_probes(device::GpuContext&, float*, std::int64_t, std::uint64_t) const {
        return Status::error("IdentityPreconditioner does not sample probe vectors");
    }

    float log_det() const { return 0.0f; }
};

}  // namespace norvane::kernels
