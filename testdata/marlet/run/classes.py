from twin import *


class Vec:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __add__(self, o):
        return Vec(self.x + o.x, self.y + o.y)

    def __lt__(self, o):
        return self.len2() < o.len2()

    def __str__(self):
        return "Vec(%d, %d)" % (self.x, self.y)

    def len2(self):
        return self.x * self.x + self.y * self.y


class Vec3(Vec):
    def __init__(self, x, y, z):
        Vec.__init__(self, x, y)
        self.z = z

    def len2(self):
        return Vec.len2(self) + self.z * self.z


a, b = Vec(1, 2), Vec(3, 4)
p(str(a + b), (a + b).len2(), a < b, b < a)
c = Vec3(1, 2, 3)
p(c.len2(), isinstance(c, Vec), isinstance(a, Vec3), "instance")
try:
    try:
        raise Exception({"code": 7})
    except Exception as e:
        e.args[0]["code"] += 1
        raise
except Exception as outer:
    p("caught", outer.args[0]["code"])


def risky(n):
    if n > 2:
        raise Exception("too big: %d" % n)
    return n


got = []
for k in range(5):
    try:
        got.append(risky(k))
    except Exception as e:
        got.append(str(e))
for v in got:
    p(v)
