// The least-squares line through points added one by one, for the clock
// estimates (arrival_clock.h, output_clock.h). The sums are kept from an
// origin near the points, so that they stay small for doubles.
#pragma once

class LineFit {
 public:
  LineFit(double originX, double originY) : originX_(originX), originY_(originY) {}

  void Add(double x, double y) {
    const double u = x - originX_;
    const double v = y - originY_;
    n_ += 1;
    u_ += u;
    v_ += v;
    uu_ += u * u;
    uv_ += u * v;
  }

  // False with fewer than two points, or all at one x: no line.
  bool fitted() const { return n_ >= 2 && Spread() > 0; }
  double slope() const { return (n_ * uv_ - u_ * v_) / Spread(); }
  // The line's y at `x`.
  double At(double x) const {
    const double slopeOf = slope();
    return originY_ + (v_ - slopeOf * u_) / n_ + slopeOf * (x - originX_);
  }

 private:
  double Spread() const { return n_ * uu_ - u_ * u_; }

  const double originX_;
  const double originY_;
  double n_ = 0, u_ = 0, v_ = 0, uu_ = 0, uv_ = 0;
};
