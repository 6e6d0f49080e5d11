// Windows: the image codec on the Windows Imaging Component.
// Implements: decoding of PNG, JPEG, WebP and GIF (first frame) from memory with the WIC
// decoder that the leading bytes name, the pixel limit (from the header before the decoder
// sees the data, and again from the frame before any pixel is copied), conversion to
// 32bpp BGRA with the alpha dropped, not blended; cover-crop and stretch through the
// portable cubic resampler (platform/image_pixels.h); PNG encoding of 24bpp pixels.
// Does not: orientation correction, colour management, any other input format; choose a
// PNG compression level (WIC offers none; adaptive row filtering is asked for instead).
// WebP needs the WebP codec of the system (present on current Windows; absent, the upload
// fails with a decode error). GIF frames are taken at their own size, not composed onto
// the logical screen.
// Packages: none beyond the MinGW-w64 toolchain (windowscodecs, ole32).
#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/image_codec.h"
#include "platform/image_pixels.h"

namespace tavro {
namespace {

using Microsoft::WRL::ComPtr;

std::string hresult_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(std::string(what) + " (" + hresult_text(hr) + ")");
}

// COM for the length of one call. A thread already in a single-threaded apartment keeps
// it (RPC_E_CHANGED_MODE): WIC works there too, and only a successful start is balanced.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
    if (FAILED(hr_) && hr_ != RPC_E_CHANGED_MODE) check(hr_, "cannot start COM");
  }
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

ComPtr<IWICImagingFactory> make_factory() {
  ComPtr<IWICImagingFactory> factory;
  check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                         IID_PPV_ARGS(&factory)),
        "cannot create the imaging factory");
  return factory;
}

const GUID& container_of(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return GUID_ContainerFormatPng;
    case ImageFormat::kJpeg:
      return GUID_ContainerFormatJpeg;
    case ImageFormat::kGif:
      return GUID_ContainerFormatGif;
    case ImageFormat::kWebp:
      return GUID_ContainerFormatWebp;
    case ImageFormat::kUnknown:
      break;
  }
  throw std::runtime_error("cannot identify image file");
}

void check_size(int64_t width, int64_t height) {
  const std::string error = image_size_error(width, height);
  if (!error.empty()) throw std::runtime_error(error);
}

// Frame 0 of `data` as RGB. The stream borrows `data` for the length of the call.
RgbImage decode(std::string_view data) {
  const ImageFormat format = sniff_image_format(data);
  if (format == ImageFormat::kUnknown) throw std::runtime_error("cannot identify image file");
  // A small file can declare a huge canvas, and some decoders expand everything as soon as
  // they open the file: the declared size is checked before the decoder sees the data.
  if (auto declared = declared_image_size(data, format)) {
    check_size(declared->width, declared->height);
  }
  if (data.size() > 0xFFFFFFFFu) throw std::runtime_error("image file too large");

  ComPtr<IWICImagingFactory> factory = make_factory();
  ComPtr<IWICStream> stream;
  check(factory->CreateStream(&stream), "cannot create a stream");
  check(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(data.data())),
                                     static_cast<DWORD>(data.size())),
        "cannot create a stream");
  ComPtr<IWICBitmapDecoder> decoder;
  check(factory->CreateDecoder(container_of(format), nullptr, &decoder),
        "no decoder for this image format");
  check(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand), "cannot decode image");
  ComPtr<IWICBitmapFrameDecode> frame;
  check(decoder->GetFrame(0, &frame), "cannot decode image");
  UINT width = 0;
  UINT height = 0;
  check(frame->GetSize(&width, &height), "cannot decode image");
  check_size(width, height);

  ComPtr<IWICFormatConverter> converter;
  check(factory->CreateFormatConverter(&converter), "cannot convert image");
  check(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                              nullptr, 0.0, WICBitmapPaletteTypeCustom),
        "cannot convert image");

  RgbImage out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  // A band of rows at a time, so the 4-byte form never exists for the whole image.
  const UINT band = std::max<UINT>(1, (1u << 20) / (width * 4));
  std::vector<BYTE> bgra(static_cast<size_t>(width) * 4 * std::min(band, height));
  for (UINT y = 0; y < height; y += band) {
    const UINT rows = std::min(band, height - y);
    const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(width), static_cast<INT>(rows)};
    check(converter->CopyPixels(&rect, width * 4, static_cast<UINT>(bgra.size()), bgra.data()),
          "cannot decode image");
    uint8_t* dst = &out.pixels[static_cast<size_t>(y) * width * 3];
    for (size_t i = 0; i < static_cast<size_t>(rows) * width; ++i) {
      dst[i * 3] = bgra[i * 4 + 2];
      dst[i * 3 + 1] = bgra[i * 4 + 1];
      dst[i * 3 + 2] = bgra[i * 4];
    }
  }
  return out;
}

std::string encode(const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    throw std::runtime_error("bad pixel buffer");
  }
  ComPtr<IWICImagingFactory> factory = make_factory();
  ComPtr<IStream> stream;
  check(CreateStreamOnHGlobal(nullptr, TRUE, &stream), "cannot create a stream");
  ComPtr<IWICBitmapEncoder> encoder;
  check(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder), "no PNG encoder");
  check(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), "cannot encode PNG");
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> options;
  check(encoder->CreateNewFrame(&frame, &options), "cannot encode PNG");
  if (options) {
    // Smaller files where the encoder knows the option; without it the default filter stays.
    PROPBAG2 name{};
    name.pstrName = const_cast<LPOLESTR>(L"FilterOption");
    VARIANT value{};
    value.vt = VT_UI1;
    value.bVal = WICPngFilterAdaptive;
    options->Write(1, &name, &value);
  }
  check(frame->Initialize(options.Get()), "cannot encode PNG");
  check(frame->SetSize(image.width, image.height), "cannot encode PNG");
  WICPixelFormatGUID pixel_format = GUID_WICPixelFormat24bppBGR;
  check(frame->SetPixelFormat(&pixel_format), "cannot encode PNG");
  if (pixel_format != GUID_WICPixelFormat24bppBGR) {
    throw std::runtime_error("the PNG encoder refuses 24-bit pixels");
  }
  std::vector<BYTE> bgr(image.pixels.size());
  for (size_t i = 0; i < bgr.size(); i += 3) {
    bgr[i] = image.pixels[i + 2];
    bgr[i + 1] = image.pixels[i + 1];
    bgr[i + 2] = image.pixels[i];
  }
  check(
      frame->WritePixels(image.height, image.width * 3, static_cast<UINT>(bgr.size()), bgr.data()),
      "cannot encode PNG");
  check(frame->Commit(), "cannot encode PNG");
  check(encoder->Commit(), "cannot encode PNG");

  STATSTG stat{};
  check(stream->Stat(&stat, STATFLAG_NONAME), "cannot read the encoded PNG");
  HGLOBAL memory = nullptr;
  check(GetHGlobalFromStream(stream.Get(), &memory), "cannot read the encoded PNG");
  const void* bytes = GlobalLock(memory);
  if (bytes == nullptr) throw std::runtime_error("cannot read the encoded PNG");
  std::string png(static_cast<const char*>(bytes), static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return png;
}

void check_target(int width, int height) {
  if (width <= 0 || height <= 0) throw std::runtime_error("bad target size");
}

template <class Fn>
auto guarded(Fn&& fn) -> ImageResult<decltype(fn())> {
  ImageResult<decltype(fn())> r;
  try {
    ComScope com;
    r.value = fn();
  } catch (const std::bad_alloc&) {
    r.error = "out of memory decoding image";
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace

ImageResult<RgbImage> cover_crop_rgb(std::string_view data, int size) {
  return guarded([&] {
    check_target(size, size);
    return cover_crop(decode(data), size);
  });
}

ImageResult<RgbImage> stretch_rgb(std::string_view data, int width, int height) {
  return guarded([&] {
    check_target(width, height);
    return resize_cubic(decode(data), width, height);
  });
}

ImageResult<std::string> encode_png(const RgbImage& image) {
  return guarded([&] { return encode(image); });
}

bool image_codec_available() { return true; }

}  // namespace tavro
