from twin import *
out, fns = [], []
for i in range(6):
    if i == 1:
        continue
    if i == 4:
        break
    if i == 2:
        continue
    fns.append(lambda c=i: c * 10)
    out.append(i)
print("".join("%d," % v for v in out))
for f in fns:
    p(f())

i = total = 0
while i < 10:
    i += 1
    if i % 3 == 0:
        continue
    if i == 8:
        break
    total += i
p(total, i)

j = odd = 0
while True:
    j += 1
    if j % 2 != 0:
        odd += j
    if not j < 9:
        break
p(odd, j)

t = {"a": 1, "b": 2, "c": 3, "d": 4}
keys = vals = 0
for k in sorted(t):
    if k == "b":
        continue
    keys += 1
    vals += t[k]
p(keys, vals, len(t))

g = 0
for v in (k * k for k in range(100)):
    if v > 50:
        break
    g += v
p(g)


# The loop's key is one variable for the whole loop: every closure sees its last
# value; the body's local is a new variable each time round.
loop = {"idx": 0}


def make(seen):
    state = [seen]

    def c():
        state[0] += 1
        return loop["idx"] * 100 + state[0]
    return c


counters = []
for idx, v in enumerate([5, 6, 7]):
    loop["idx"] = idx
    counters.append(make(v))
    if idx == 1:
        break
for c in counters:
    p(c(), c())
n = 0
while True:
    n += 1
    if n < 5:
        continue
    break
p(n)
