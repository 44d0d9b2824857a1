// Draws the application's emblem at build time: a dark rounded square, a light bar across its upper part and an
// orange ring around a light dot, on a transparent background.
//
//   draw_icon <icon.png> <icon32.rgba>
//
// writes the 256 x 256 PNG that the page shows and the 32 x 32 window icon as raw straight-alpha RGBA, rows from
// top to bottom.
#include <cairo.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>

static void draw_emblem(cairo_t* cr, double size) {
  const double s = size / 256.0;
  cairo_save(cr);
  cairo_scale(cr, s, s);

  // The rounded square, inset so that its corners leave the picture's corners transparent.
  const double x = 8, y = 8, w = 240, h = 240, r = 48;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.12, 0.16, 0.23);
  cairo_fill(cr);

  // The light bar across the upper part: the lid of the cask.
  cairo_rectangle(cr, 48, 56, 160, 28);
  cairo_set_source_rgb(cr, 0.90, 0.92, 0.95);
  cairo_fill(cr);

  // The orange ring around a light dot.
  cairo_arc(cr, 128, 160, 48, 0, 2 * M_PI);
  cairo_set_line_width(cr, 20);
  cairo_set_source_rgb(cr, 0.96, 0.55, 0.15);
  cairo_stroke(cr);
  cairo_arc(cr, 128, 160, 18, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 0.90, 0.92, 0.95);
  cairo_fill(cr);

  cairo_restore(cr);
}

static cairo_surface_t* render(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  draw_emblem(cr, size);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

// cairo keeps native-endian premultiplied ARGB; the window icon is straight-alpha bytes R, G, B, A.
static int write_rgba(cairo_surface_t* surface, const char* path) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  FILE* out = fopen(path, "wb");
  if (!out) return 1;
  for (int row = 0; row < height; ++row) {
    const uint32_t* pixels = (const uint32_t*)(data + (size_t)row * stride);
    for (int col = 0; col < width; ++col) {
      const uint32_t p = pixels[col];
      const unsigned a = p >> 24;
      unsigned c[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
      unsigned char px[4];
      for (int i = 0; i < 3; ++i) px[i] = a == 0 ? 0 : (unsigned char)((c[i] * 255 + a / 2) / a);
      px[3] = (unsigned char)a;
      if (fwrite(px, 1, 4, out) != 4) {
        fclose(out);
        return 1;
      }
    }
  }
  return fclose(out) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <icon.png> <icon32.rgba>\n", argv[0]);
    return 2;
  }
  cairo_surface_t* large = render(256);
  const cairo_status_t status = cairo_surface_write_to_png(large, argv[1]);
  cairo_surface_destroy(large);
  if (status != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "draw_icon: %s: %s\n", argv[1], cairo_status_to_string(status));
    return 1;
  }
  cairo_surface_t* small = render(32);
  const int failed = write_rgba(small, argv[2]);
  cairo_surface_destroy(small);
  if (failed) {
    fprintf(stderr, "draw_icon: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
