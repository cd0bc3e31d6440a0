"""Dense optima for the LMC training tests: BFGS with a backtracking line
search over float64 objectives (value and gradient), central differences
for objectives that have no gradient of their own, and the optimum over
some coordinates with the others held."""
import numpy as np


def bfgs(f, z, max_iter=500, gtol=1e-8, ftol=1e-13):
    """Minimises f(z) -> (value, gradient) from z; returns (z, value). Stops
    when the gradient is below gtol, a step gains less than ftol, or the line
    search finds no decrease."""
    z = np.asarray(z, float)
    v, g = f(z)
    H = np.eye(z.size)
    for _ in range(max_iter):
        d = -H @ g
        if g @ d >= 0:  # not a descent direction: restart from the gradient
            H, d = np.eye(z.size), -g
        t = 1.0
        while True:
            v2, g2 = f(z + t * d)
            if np.isfinite(v2) and v2 <= v + 1e-4 * t * (g @ d):
                break
            t *= 0.5
            if t < 1e-10:
                return z, v
        s, yk = t * d, g2 - g
        gain = v - v2
        z, v, g = z + s, v2, g2
        if np.abs(g).max() < gtol or gain < ftol * max(1.0, abs(v)):
            break
        sy = s @ yk
        if sy > 1e-14:
            rho = 1.0 / sy
            I = np.eye(z.size)
            H = (I - rho * np.outer(s, yk)) @ H @ (I - rho * np.outer(yk, s)) + rho * np.outer(s, s)
    return z, v


def with_differences(value, h=1e-6):
    """value(z) -> (value, central-difference gradient)."""
    def f(z):
        e = np.eye(z.size) * h
        return value(z), np.array([(value(z + e[i]) - value(z - e[i])) / (2 * h)
                                   for i in range(z.size)])
    return f


def holding(value, z, held):
    """value restricted to the coordinates of z that `held` (a boolean mask)
    leaves free, the held ones kept at their values in z; with the free
    coordinates of z to start from."""
    z = np.asarray(z, float)
    free = ~np.asarray(held, bool)

    def restricted(w):
        full = z.copy()
        full[free] = w
        return value(full)
    return restricted, z[free]
