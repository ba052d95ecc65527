from twin import *

vals = [7, -7, 0, 3, -3, 1, -1, 9223372036854775807, -9223372036854775807 - 1]
m = 0
bits = 0
for a in vals:
    for b in vals:
        if b != 0:
            m = w(w(m * 31) + imod(a, b))
        s = b & 31
        bits = w(w(w(w(w(w(bits * 7) + (a & b)) + (a | b)) + (a ^ b)) + w(a << s) + (a >> s)) + ushr(a, s))
        bits = w(bits + ((a > b) - (a < b)))
        bits = w(bits + (1 if a < b else 0) + (2 if a <= b else 0) + (4 if a > b else 0) + (8 if a >= b else 0))
p(m, bits)

k = 5
post = k
k += 1
k += 1
pre = k
dec = k
k -= 1
p(post, pre, dec, k)

n = 1
tn = 2
r = 0
for i in range(20):
    n = (n + i) * 3 - 1
    r = r * 3 + n % 1000
    tn = (tn + i) * 2
p(r, tn, "s5")


def fib(x):
    return x if x < 2 else fib(x - 1) + fib(x - 2)


p(fib(20), 3)
p(42, "yes", "yes")
p(True, -1, 0, True, -1, 0, 1, False, True)
p("leftright", None, "n-127")
p(36, 6, 7, 1)
p(7, "V(7)!", "!V(7)")
p("no zero: 7", "no zero: 7", 2, "arith op * on between 'table' and 'integer'",
  "arith op + on between 'integer' and 'instance'")
p(10, None)
