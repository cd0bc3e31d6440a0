// Linear model of coregionalisation (LMC): R latent kernels K_r, each a
// generated covariance behind one ErasedJITProvider, mixed over T tasks at n
// shared points,
//
//   K = sum_r A_r (x) K_r + diag(noise) (x) I_n [+ diag(fixed_noise)],
//
// over task-major vectors (task t, point j at t*n + j; a block of num_cols
// vectors column after column, so the same memory is num_cols*T provider
// columns of length n). Task matrices are T x T row-major, stacked latent
// after latent (A_r from r*T*T).
//
// This header holds the covariance operator, the host pieces of LMC training
// (task matrices from their factors, the task-matrix and noise gradients, the
// raw task model) and the training routine with its result record.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "device/context.h"
#include "device/status.h"
#include "kernels/bbmm_engine.h"
#include "kernels/jit/argument_checks.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/lmc_preconditioner.h"
#include "kernels/pivoted_cholesky.h"
#include "kernels/training_utils.h"
#include "kernels/utils.h"

typedef struct _object PyObject;

namespace norvane::kernels::jit::jit_lmc {

// A latent covariance of the LMC operator: an ErasedJITProvider, or a
// MixedKroneckerBaseProviderView (mixed continuous and categorical inputs).
// Its forward product includes its own current noise.
template <class P>
concept LMCLatent = requires(P& p, float* out, const float* in, std::int64_t k) {
    { p.n() } -> std::convertible_to<std::int64_t>;
    { p.has_ctx() } -> std::convertible_to<bool>;
    { p.num_gradient_params() } -> std::convertible_to<std::int64_t>;
    { p.get_diagonal_value() } -> std::convertible_to<float>;
    { p.forward_matvec(out, in, k) } -> std::same_as<Status>;
    { p.gradient_matvec(out, in, k, k, false) } -> std::same_as<Status>;
};

// Values the operator reads on the host and uses on the device.
struct HostDeviceCopy {
    device::HostStagingBuffer<float> host;
    device::GpuBuffer<float> dev;
};

// The LMC covariance operator, a GradientProvider of size n*T. Global kernel
// parameter g belongs to the latent r with param_offsets[r] <= g <
// param_offsets[r+1] (local index g - param_offsets[r]). Immutable: new task
// matrices or noise mean a new operator. The latents are borrowed and must
// outlive it; each product calls latent r over num_cols*T columns at once.
// The all-parameter product exists only over latents that have one
// (ErasedJITProvider); otherwise supports_fused_gradient() is false.
template <LMCLatent Latent>
class LMCGradientAdapter {
public:
    // A_host_in: R*T*T task matrices; noise_host_in: T per-task noise
    // variances; fixed_noise_host_in: n*T task-major values, read only when
    // use_fixed_noise; max_cols: the widest block forward_matvec and
    // gradient_matvec will be given. Refuses R < 1, T < 1, n < 1,
    // max_cols < 1, a provider without a context or with another point count,
    // and missing host arrays, before any device work.
    static Result<LMCGradientAdapter> create(device::GpuContext ctx, Latent* providers,
                                             std::int64_t num_latents, std::int64_t num_tasks,
                                             std::int64_t n, const float* A_host_in,
                                             const float* noise_host_in,
                                             const float* fixed_noise_host_in,
                                             bool use_fixed_noise, std::int64_t max_cols);

    LMCGradientAdapter(LMCGradientAdapter&&) noexcept = default;
    LMCGradientAdapter& operator=(LMCGradientAdapter&&) noexcept = default;

    std::int64_t n() const { return n_ * num_tasks_; }
    std::int64_t num_points() const { return n_; }
    std::int64_t num_tasks() const { return num_tasks_; }
    std::int64_t num_latents() const { return num_latents_; }
    const device::GpuContext& ctx() const { return ctx_; }
    bool has_ctx() const { return ctx_.valid(); }
    const std::vector<std::int64_t>& param_offsets() const { return param_offsets_; }
    // The device copy of the R task matrices (A_r at r*T*T).
    const float* task_matrices_device() const { return A_.dev.data(); }

    std::int64_t num_gradient_params() const { return total_kernel_params_; }
    // Every latent's fused product is used, so every provider must offer one.
    bool supports_fused_gradient() const;
    bool supports_fused_ls_os() const { return false; }
    bool supports_fused_3param() const { return false; }

    // out <- K in (num_cols <= max_cols; a wider block is refused).
    Status forward_matvec(float* out, const float* in, std::int64_t num_cols);
    // out <- (A_r (x) dK_r/dtheta_l) in for the latent r and local index l of
    // global index param_idx; out is overwritten whatever `accumulate` says.
    // An index outside [0, num_gradient_params) is refused.
    Status gradient_matvec(float* out, const float* in, std::int64_t num_cols,
                           std::int64_t param_idx, bool accumulate);
    // All derivative products at once, parameter-major (parameter g, column
    // c, element k at g*num_cols*nT + c*nT + k); a per-call scratch of the
    // largest latent's parameter count times nT.
    Status fused_gradient_matvec(float* out, const float* in, std::int64_t num_cols);
    // Not offered by this operator; they fail when called.
    Status fused_ls_os_gradient_matvec(float*, float*, const float*, std::int64_t);
    Status fused_3param_gradient_matvec(float*, float*, float*, const float*, std::int64_t);
    Status extract_diagonal(float* out);
    // Smallest per-task noise.
    float get_noise() const;
    // Largest sum_r A_r[t, t] * k_r(x, x) over the tasks.
    float get_diagonal_value() const;

private:
    LMCGradientAdapter() = default;

    Latent* providers_ = nullptr;
    std::int64_t num_latents_ = 0;
    std::int64_t num_tasks_ = 0;
    std::int64_t n_ = 0;
    std::vector<std::int64_t> param_offsets_;
    std::int64_t total_kernel_params_ = 0;
    HostDeviceCopy A_, noise_;
    bool use_fixed_noise_ = false;
    HostDeviceCopy fixed_noise_;  // zeros without fixed noise
    device::GpuBuffer<float> kx_v_buf_;
    std::int64_t max_cols_ = 0;
    device::GpuContext ctx_;
};

using JITLMCGradientAdapter = LMCGradientAdapter<ErasedJITProvider>;

// A = L L^T + diag (T x T row-major): entry (t, s) sums L[t][k] L[s][k] over
// k <= min(t, s) by fused multiply-adds in increasing k, then adds diag[t]
// on the diagonal when diag is given. Only the lower triangle of L is read.
void _compute_A_from_L(const float* L, float* A, std::int64_t T, const float* diag);

// Gradients of the per-observation likelihood (nll / N) of one BBMM
// evaluation with respect to every task-matrix entry and every task noise:
//   grad_A[r][a][b] = 0.5 (tr-estimate - alpha_a^T K_r alpha_b) / N,
//   grad_noise[t]   = 0.5 (sum_j Z_j,t . W_j,t / m - alpha_t . alpha_t) / N,
// the trace of K^-1 (E_ab (x) K_r) estimated by (1/m) sum_j Z_j,a . K_r W_j,b
// (Z the probe solutions, W the right factors). grad_A is not symmetrised.
// Work buffers are released on every path.
// Defined for both latent kinds.
template <LMCLatent Latent>
Status _compute_A_and_noise_gradients_jit(device::GpuContext& ctx, Latent* providers,
                                          const UnifiedBBMMResult& result, std::int64_t R,
                                          std::int64_t T, std::int64_t n, std::int64_t N,
                                          std::int64_t m, float* grad_A, float* grad_noise);

// The stacked factors the LMC preconditioner takes: R*n*k values, latent r's
// first min(rank_r, k) factor columns at r*n*k and zeros in the rest, so a
// latent whose factor stopped below k contributes zero columns.
Result<device::GpuBuffer<float>> _pack_latent_factors(
    device::GpuContext& ctx, const std::vector<pivoted_cholesky::PivotedCholeskyPrecond>& records,
    std::int64_t n, std::int64_t k);

// The LMC preconditioner over `packed` (see _pack_latent_factors), the R
// lower task factors (R*T*T values) and the per-task noise (T values).
Result<lmc_preconditioner::LMCPreconditioner> _lmc_preconditioner(
    device::GpuContext& ctx, const device::GpuBuffer<float>& packed,
    const std::vector<float>& task_factors, const std::vector<float>& noise, std::int64_t n,
    std::int64_t k, std::int64_t T, std::int64_t R, std::int64_t max_cols);

// The LMC trainers' gradient clamp to [-10, 10], where a non-finite entry
// (NaN or infinite) becomes 0, as in the single-output Adam: a step of full
// size in an arbitrary direction would move the parameter on no evidence.
// Also the derivative of softplus, 1 / (1 + e^-x). Both in f32.
inline float lmc_clamp(float g) { return std::isfinite(g) ? std::clamp(g, -10.0f, 10.0f) : 0.0f; }
inline float softplus_slope(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The task model of an LMC trainer, held raw: per-task noise (softplus) and
// mean, the task factors L_r (R*T*T row-major; below the diagonal used as
// stored, the diagonal softplus(L_diag) written in before use, above it 0)
// and the extra task diagonals var_diag (softplus).
struct RawTaskModel {
    std::vector<float> noise, mean, L, L_diag, var_diag;

    // The trainers' start: L_r with sqrt(1/R) on the diagonal and
    // 0.01 (r + 1) / R below it, task diagonals 0.1.
    static RawTaskModel initial(std::int64_t R, std::int64_t T, const float* noise,
                                const float* mean);
    // Writes softplus(L_diag) into the diagonal of every L_r.
    void refresh_factor_diagonals(std::int64_t R, std::int64_t T);
    // The targets less each task's mean: n*T task-major values into `out`.
    void centre_targets(const float* targets, std::int64_t n, std::int64_t T, float* out) const;
    // One Adam step (gradients clamped to [-10, 10]) of the noise, the task
    // factors, the task diagonals and the means, in this order, as the next
    // slots of `adam` (T noise slots, R*T*T factor slots, R*T diagonal
    // slots, T means). grad_A and grad_noise as
    // _compute_A_and_noise_gradients_jit gives them; alpha: the n*T
    // representer weights (the mean gradient is -sum / nT).
    void adam_step(training_utils::AdamPass& adam, const float* grad_A, const float* grad_noise,
                   const float* alpha, std::int64_t n, std::int64_t R, std::int64_t T);
    // The reported task model: L_factors with their diagonals, softplus of
    // the task diagonals and A_r = L_r L_r^T + diag, latent after latent.
    void report(std::int64_t R, std::int64_t T, std::vector<float>& L_factors,
                std::vector<float>& var_diag_out, std::vector<float>& A_matrices);
};

// Refuses, with "<function>: " before the text, initial noise that is not
// positive and finite, means and targets that are not finite, and (when used)
// fixed noise that is negative or not finite. Every array is read in full
// (T, T, n*T and n*T values).
Status _check_task_inputs(std::string_view function, std::int64_t n, std::int64_t T,
                          const float* targets, const float* initial_noise,
                          const float* initial_mean, const float* observation_noise,
                          bool use_fixed_noise);

// The model arrays of an LMC call (host, borrowed).
struct LmcInputs {
    const float* targets;  // n*T, task-major
    std::int64_t n, T, R;
    const float* const* initial_params;  // R lists of num_params[r] positive values
    const std::int64_t* num_params;
    const bool* const* masks;  // R lists of flags; null: every parameter is trained
    const float* initial_noise;      // T
    const float* observation_noise;  // n*T, read only when use_fixed_noise
    bool use_fixed_noise;
    const float* initial_mean;  // T
};

// The raw trainable state; the last-good and best snapshots are copies.
struct LmcRawState : RawTaskModel {
    std::vector<std::vector<float>> params;  // R lists, raw
    std::vector<std::vector<float>> cat;     // R lists of raw categorical values (mixed only)
    // Reached from the start by at least one update applied from a finite
    // likelihood (a recovery nudge alone is no update).
    bool updated = false;
};

// Constrained values at the last preconditioner build, by group.
struct LmcBuildReference {
    std::vector<float> params, cat, task, noise;

    // The largest rel(v, ref) = |v - ref| / (|ref| + 1e-8) over the groups in
    // order (a NaN ratio changes nothing); every parameter is examined, the
    // later groups up to the first value above `threshold`. `exceeded`: some
    // value was above it (strictly).
    float change(const LmcBuildReference& now, float threshold, bool& exceeded) const;
};

// The 1e-4 diagonal jitter and one more try when A (T x T) does not factor;
// false when the second try fails too.
bool factor_with_jitter(float* A, float* C, std::int64_t T);

struct LMCJITResult {
    std::vector<std::vector<float>> params_per_latent;  // softplus of the best raw values
    std::vector<float> A_matrices;      // R*T*T
    std::vector<float> L_factors;       // R*T*T
    std::vector<float> var_diag;        // R*T
    std::vector<float> noise_per_task;  // T
    std::vector<float> mean_per_task;   // T
    std::vector<float> alpha;           // n*T, the best iteration's K^-1 (y - mean)
    std::vector<float> nll_history;
    std::vector<std::int64_t> iter_times_ns;
    // Lowest likelihood seen; NaN when no iteration gave a finite one (also
    // when no iteration ran): a run without a likelihood reports none.
    float final_nll = 0.0f;
    // How the run ended: trained only when the reported (best) state was
    // reached by at least one update applied from a finite likelihood.
    argument_checks::TrainingOutcome outcome = argument_checks::TrainingOutcome::no_finite_likelihood;
    std::int64_t iterations = 0;
    bool converged = false;
    std::int64_t num_tasks = 0;
    std::int64_t num_latents = 0;
    std::int64_t n = 0;
    std::int64_t precond_rebuild_count = 0;
};

// Settings of an LMC training loop beyond the model arrays, shared by the
// plain and the mixed trainers.
struct LMCLoopSettings {
    std::int64_t max_iter = 100;
    float lr = 0.1f;
    std::int64_t num_probes = 10;
    std::int64_t max_cg_iter = 100;
    std::int64_t max_tridiag_iter = 20;
    float cg_tol = 1e-2f;
    std::int64_t precond_rank = 10;  // <= 0: no preconditioner application
    std::int64_t precond_method = 0;
    float precond_rebuild_threshold = 0.1f;
    std::int64_t early_stop_patience = 15;
    bool verbose = false;
    PyObject* progress_callback = nullptr;  // borrowed; None or null: no events
    std::int64_t progress_interval = 1;
    bool has_callback = false;
    // Called with every iteration's engine result before the loop reads it;
    // it may change the result (tests script the likelihood through it).
    std::function<void(std::int64_t iteration, UnifiedBBMMResult& result)> result_hook;
};

// Training settings of train_lmc_jit.
struct LMCTrainSettings : LMCLoopSettings {
    float early_stop_tol = 1e-4f;
};

// Refusals both LMC entry points make before any device work, each
// "<function>: <what>", in this order: R, T or n below 1, num_probes,
// max_cg_iter or max_tridiag_iter below 1, no device context, a missing host
// array (`arrays_present` false) and n * T * (num_probes + 1) overflowing.
Status check_lmc_counts(std::string_view function, std::int64_t R, std::int64_t T,
                        std::int64_t n, const LMCLoopSettings& s, const device::GpuContext& ctx,
                        bool arrays_present);

// Fits the LMC model by Adam on the per-observation BBMM likelihood: kernel
// hyperparameters of every latent, the task factors L_r (below the
// diagonal directly, the diagonal through softplus), the task diagonals, the
// per-task noise and mean. A parameter whose mask flag is false keeps the
// caller's value exactly. The providers are borrowed: they keep the best
// parameters with noise 0 after a successful call.
//
// train_targets, observation_noise: n*T task-major host values;
// initial_params_per_latent[r]: G_r positive values; masks[r]: G_r flags.
// Refuses, before any device work: R < 1, T < 1, n < 1, num_probes,
// max_cg_iter or max_tridiag_iter below 1, a latent without parameters, a
// provider with another point count or without a context, missing arrays,
// and initial values that are not finite (noise and parameters also
// positive, fixed noise not negative).
Result<LMCJITResult> train_lmc_jit(ErasedJITProvider* providers, device::GpuContext ctx,
                                   const float* train_targets, std::int64_t n,
                                   std::int64_t num_tasks, std::int64_t num_latents,
                                   const float* const* initial_params_per_latent,
                                   const std::int64_t* num_params_per_latent,
                                   const bool* const* trainable_masks_per_latent,
                                   const float* initial_noise_per_task,
                                   const float* observation_noise, bool use_fixed_noise,
                                   const float* initial_mean_per_task,
                                   const LMCTrainSettings& settings);

}  // namespace norvane::kernels::jit::jit_lmc
