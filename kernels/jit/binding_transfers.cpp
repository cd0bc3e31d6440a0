#include "kernels/jit/binding_transfers.h"

#include <string>
#include <string_view>

#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::binding_transfers {

using device::GpuBuffer;
using device::GpuContext;
using device::HostStagingBuffer;

Status at_site(const Status& st, std::source_location where) {
    if (st.ok()) return st;
    std::string_view file = where.file_name();
    if (auto at = file.rfind("kernels/jit/"); at != std::string_view::npos) file.remove_prefix(at);
    return Status::error(std::string(file) + ":" + std::to_string(where.line()) + ": " +
                         st.message());
}

std::size_t as_count(std::int64_t v) { return static_cast<std::size_t>(v > 0 ? v : 0); }

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

std::optional<std::int64_t> checked_product(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

Result<HostStagingBuffer<float>> stage(GpuContext& ctx, PyObject* array, std::int64_t count,
                                       std::source_location where) {
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> host,
                             at_site(ctx.alloc_host<float>(as_count(count)), where));
    NORVANE_TRY(at_site(ctx.synchronize(), where));
    NORVANE_TRY(py_conversion::bulk_copy_to_host_buffer(array, host, count));
    return host;
}

Result<GpuBuffer<float>> upload(GpuContext& ctx, const HostStagingBuffer<float>& host,
                                std::int64_t count, std::source_location where) {
    NORVANE_ASSIGN_OR_RETURN(GpuBuffer<float> dev,
                             at_site(ctx.alloc<float>(as_count(count)), where));
    NORVANE_TRY(at_site(ctx.copy_to_device(dev.data(), host.data(), as_count(count)), where));
    NORVANE_TRY(at_site(ctx.synchronize(), where));
    return dev;
}

Result<GpuBuffer<float>> stage_and_upload(GpuContext& ctx, PyObject* array, std::int64_t count,
                                          std::source_location where) {
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> host, stage(ctx, array, count, where));
    return upload(ctx, host, count, where);
}

Result<PyRef> download(GpuContext& ctx, const float* src, std::int64_t count,
                       std::source_location where) {
    NORVANE_ASSIGN_OR_RETURN(HostStagingBuffer<float> host,
                             at_site(ctx.alloc_host<float>(as_count(count)), where));
    NORVANE_TRY(at_site(ctx.copy_to_host(host.data(), src, as_count(count)), where));
    NORVANE_TRY(at_site(ctx.synchronize(), where));
    return py_conversion::bulk_copy_from_host_buffer(host, count);
}

}  // namespace norvane::kernels::jit::binding_transfers
