from twin import *
big = 9223372036854775807
p(w(big + 1), w(big * 3), w(-big - 2))
p(idiv(7, 2), idiv(-7, 2), idiv(7, -2), imod(7, 3), imod(-7, 3), imod(7, -3))
a = f32(1.5)
b = 3
p(f32(a * b), f32(a / 4), f32(f32(10.0) / 3), f32(f32(0.1) + f32(0.2)), f32(b - 0.25))
p(w(1 << 62), w(1 << 63) >> 1, ushr(-16, 60), 5 & 3, 5 | 3, 5 ^ 3, ~5)
h = 0
for i in range(1, 101):
    h = w(w(w(h * 31) + i * 7919) + ushr(h, 17))
p(h, idiv(h, 1000003), imod(h, 1000003))
p("5n", "n5", "n" + text(f32(1.5)), "2n3")
