#include "device/kernel.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace norvane::device {
namespace {

struct ModuleRecord {
    std::string code;
    std::map<std::string, KernelFn, std::less<>> entries;
};

std::mutex g_mu;
std::map<std::string, ModuleRecord, std::less<>>& registry() {
    static std::map<std::string, ModuleRecord, std::less<>> r;
    return r;
}
std::atomic<std::int64_t> g_live_functions{0};

}  // namespace

Status register_kernel_module(const KernelModule& module) {
    std::lock_guard lock(g_mu);
    auto& reg = registry();
    auto it = reg.find(module.id);
    if (it != reg.end()) {
        if (it->second.code != module.code)
            return Status::error("kernel module '" + std::string(module.id) +
                                 "' is already registered with other code text");
        return {};
    }
    ModuleRecord rec;
    rec.code = std::string(module.code);
    for (const auto& e : module.entries) rec.entries.emplace(std::string(e.entry), e.fn);
    reg.emplace(std::string(module.id), std::move(rec));
    return {};
}

Result<KernelFunction> load_kernel(std::string_view module_id, std::string_view entry,
                                   std::string_view code) {
    std::lock_guard lock(g_mu);
    const auto& reg = registry();
    auto it = reg.find(module_id);
    if (it == reg.end() || it->second.code != code)
        return Status::error("device: cannot load module '" + std::string(module_id) + "'" +
                             (it == reg.end() ? " (not registered)" : " (code text differs)"));
    auto fit = it->second.entries.find(entry);
    if (fit == it->second.entries.end())
        return Status::error("device: no entry '" + std::string(entry) + "' in module '" +
                             std::string(module_id) + "'");
    KernelFunction f;
    f.fn_ = fit->second;
    f.name_ = std::string(entry);
    ++g_live_functions;
    return f;
}

KernelFunction::~KernelFunction() {
    if (fn_) --g_live_functions;
}

KernelFunction::KernelFunction(KernelFunction&& other) noexcept
    : fn_(std::exchange(other.fn_, nullptr)), name_(std::move(other.name_)) {}

KernelFunction& KernelFunction::operator=(KernelFunction&& other) noexcept {
    if (this != &other) {
        if (fn_) --g_live_functions;
        fn_ = std::exchange(other.fn_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

std::int64_t live_kernel_functions() { return g_live_functions.load(); }

}  // namespace norvane::device
