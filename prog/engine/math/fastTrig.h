// Polynomial sine/cosine, arctangent and arcsine in single precision: the cheap
// forms the rotation and frame-angle conversions evaluate instead of libm calls.
#pragma once

// Sine and cosine of a, reduced to the nearest multiple of pi/2 and evaluated by
// minimax polynomials (about 1e-7 absolute error for moderate angles).
void fast_sincos(float a, float &sine, float &cosine);

// atan2(y, x) by polynomial. When |x| is below 4e-19 the result is +-pi/2 by the
// sign of y, or 0 (pi for negative x) when y is 0.
float fast_atan2(float y, float x);

// asin(s) by polynomial, for s in [-1, 1].
float fast_asin(float s);
