// Conversions between Euler angles, quaternions, matrices and directions.
// Heading turns about Y, attitude about Z, bank about X; the quaternion of
// (H, A, B) is q(Y, H) * q(Z, A) * q(X, B), right-handed. Angles are radians.
#pragma once

#include "prog/engine/math/mathTypes.h"

void euler_to_quat(Quat &q, float heading, float attitude, float bank);
void heading_attitude_to_quat(Quat &q, float heading, float attitude);
void attitude_bank_to_quat(Quat &q, float attitude, float bank);
void quat_rotation_x(Quat &q, float angle);
void quat_rotation_y(Quat &q, float angle);
void quat_rotation_z(Quat &q, float angle);

// The quaternion is taken as unit. Near the poles (|xy + zw| >= 0.49999) bank is 0.
void quat_to_euler(const Quat &q, float &heading, float &attitude, float &bank);
// The same with the polynomial arctangent; the pole test is |2(xy + zw)| >= 0.99998.
void quat_to_euler_fast(const Quat &q, float &heading, float &attitude, float &bank);
// Angles of the matrix's rotation; the axes are normalised first, so scale does not matter.
void matrix_to_euler(const TMatrix &m, float &heading, float &attitude, float &bank);

// Rotation taking +X to the direction (need not be unit); the zero vector gives the identity.
Quat dir_to_quat(const Point3 &dir);
// The axis is normalised; a zero axis gives a zero vector part.
Quat axis_angle_to_quat(const Point3 &axis, float angle);
// Angle in [0, 2pi]; the axis is (1, 0, 0) when the rotation is (nearly) none.
void quat_to_axis_angle(const Quat &q, Point3 &axis, float &angle);
// Quaternion of the frame whose X axis is xAxis (unit expected) and whose Y axis leans toward up.
Quat frame_to_quat(const Point3 &xAxis, const Point3 &up);
