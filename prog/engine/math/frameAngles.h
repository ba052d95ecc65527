// Angles of directions: yaw/pitch of a direction, its angles relative to a frame
// (with limits), rotations by two angles, and the angle between vectors or of a
// matrix about a world axis. Angles are radians unless a name says otherwise.
#pragma once

#include "prog/engine/math/mathTypes.h"

// (sin yaw * cos pitch, sin pitch, cos yaw * cos pitch).
Point3 yaw_pitch_to_dir(const Point2 &yawPitch);
// Inverse of yaw_pitch_to_dir: (yaw, pitch). A vertical direction gives yaw 0 and
// pitch +-pi/2; the zero vector gives (0, 0).
Point2 dir_to_yaw_pitch(const Point3 &dir);
// (yaw, pitch) of dir relative to the frame given by the unit vectors up and forward.
Point2 dir_to_frame_angles(const Point3 &dir, const Point3 &up, const Point3 &forward);
// Keeps current (yaw, pitch) inside windows around dir's frame angles. yawLimits is
// (left, right) and pitchLimits (up, down), in degrees, each capped at 90.
Point2 limit_frame_angles(const Point2 &current, const Point3 &dir, const Point3 &up, const Point3 &forward,
                          const Point2 &yawLimits, const Point2 &pitchLimits);
// Rotates v about axis by angles.x, then about (result x axis) by angles.y.
Point3 rotate_by_two_angles(const Point2 &angles, const Point3 &axis, const Point3 &v);
// Unsigned angle between a and b, in [0, pi].
float vector_angle(const Point3 &a, const Point3 &b);
// Unsigned turn of the matrix about world X (axis 1), Y (2) or Z (3), in [0, pi];
// any other axis number gives 0.
float matrix_axis_turn_angle(const TMatrix &m, int axis);
