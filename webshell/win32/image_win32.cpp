// Images decoded with the Windows Imaging Component, in the same sentences as on Linux. The
// frame's size is read from its header and refused before any pixel is decoded.

#include <wincodec.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include "backend_win32.h"
#include "text_win32.h"

namespace webshell::win32 {

namespace {

using Microsoft::WRL::ComPtr;

// Written out rather than taken from an import library, which mingw-w64 does not ship for
// every one of them.
constexpr CLSID kImagingFactory = {0xcacaf262,
                                   0x9370,
                                   0x4615,
                                   {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
constexpr GUID kRgba32 = {0xf5c7ad2d,
                          0x6a8d,
                          0x43dd,
                          {0xa7, 0xa8, 0xa2, 0x99, 0x35, 0x26, 0x1a, 0xe9}};

constexpr auto kNoFile = "there is no file {}";
constexpr auto kNotAFile = "{} is not a file";
constexpr auto kNotAnImage = "{} is not an image the shell can read";
constexpr auto kBytesNotAnImage = "the bytes are not an image the shell can read";
constexpr auto kTooLarge = "{} is {} x {} pixels; images may be at most {} x {}";
constexpr auto kDecodeFailed = "{} could not be decoded: {}";

ComPtr<IWICImagingFactory> imaging() {
  ComPtr<IWICImagingFactory> factory;
  CoCreateInstance(kImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                   IID_PPV_ARGS(factory.GetAddressOf()));
  return factory;
}

// name: the file's path, or empty for bytes.
Result<Image> decode(IWICImagingFactory* factory,
                     IWICBitmapDecoder* decoder,
                     const std::string& name) {
  auto not_an_image = [&] {
    return fail(name.empty() ? std::string(kBytesNotAnImage) : fmt::format(kNotAnImage, name));
  };
  std::string shown = name.empty() ? std::string("the image") : name;
  ComPtr<IWICBitmapFrameDecode> frame;
  UINT width = 0;
  UINT height = 0;
  if (FAILED(decoder->GetFrame(0, frame.GetAddressOf())) ||
      FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0) {
    return not_an_image();
  }
  if (width > kMaxImageSide || height > kMaxImageSide) {
    return fail(fmt::format(kTooLarge, shown, width, height, kMaxImageSide, kMaxImageSide));
  }
  ComPtr<IWICFormatConverter> converter;
  HRESULT result = factory->CreateFormatConverter(converter.GetAddressOf());
  if (SUCCEEDED(result)) {
    // Straight (not premultiplied) alpha, as the layer's images are.
    result = converter->Initialize(frame.Get(), kRgba32, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom);
  }
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (SUCCEEDED(result)) {
    result = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()),
                                   image.rgba.data());
  }
  if (FAILED(result)) {
    return fail(fmt::format(kDecodeFailed, shown, error_text(static_cast<unsigned long>(result))));
  }
  return image;
}

}  // namespace

Result<Image> Win32Backend::decode_image(std::span<const std::uint8_t> bytes) {
  auto factory = imaging();
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapDecoder> decoder;
  if (!factory || bytes.empty() || bytes.size() > 0xFFFFFFFFu ||
      FAILED(factory->CreateStream(stream.GetAddressOf())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size()))) ||
      FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.GetAddressOf()))) {
    return fail(kBytesNotAnImage);
  }
  return decode(factory.Get(), decoder.Get(), "");
}

Result<Image> Win32Backend::load_image(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    return fail(fmt::format(kNoFile, path.string()));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return fail(fmt::format(kNotAFile, path.string()));
  }
  auto factory = imaging();
  ComPtr<IWICBitmapDecoder> decoder;
  if (!factory || FAILED(factory->CreateDecoderFromFilename(
                      path.wstring().c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                      decoder.GetAddressOf()))) {
    return fail(fmt::format(kNotAnImage, path.string()));
  }
  return decode(factory.Get(), decoder.Get(), path.string());
}

}  // namespace webshell::win32
