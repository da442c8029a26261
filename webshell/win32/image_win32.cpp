// Images decoded with the Windows Imaging Component. The frame's header is judged by the layer
// (admit_image_header) before any pixel is decoded.

#include <wincodec.h>
#include <wrl/client.h>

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
// Target format of the converter below; the row stride of width * 4 passed to CopyPixels relies on
// it having four bytes a pixel.
constexpr GUID kRgba32 = {0xf5c7ad2d,
                          0x6a8d,
                          0x43dd,
                          {0xa7, 0xa8, 0xa2, 0x99, 0x35, 0x26, 0x1a, 0xe9}};

// Returns an empty pointer when CoCreateInstance fails, which both callers test before use.
ComPtr<IWICImagingFactory> imaging() {
  ComPtr<IWICImagingFactory> factory;
  CoCreateInstance(kImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                   IID_PPV_ARGS(factory.GetAddressOf()));
  return factory;
}

// source: the file's path, or empty for bytes. Only the first frame is decoded.
Result<Image> decode(IWICImagingFactory* factory,
                     IWICBitmapDecoder* decoder,
                     const std::string& source) {
  ComPtr<IWICBitmapFrameDecode> frame;
  UINT width = 0;
  UINT height = 0;
  if (FAILED(decoder->GetFrame(0, frame.GetAddressOf())) ||
      FAILED(frame->GetSize(&width, &height))) {
    return std::unexpected(image_unreadable(source));
  }
  // The header is checked with the frame's size alone, so the pixel buffer below is allocated only
  // after the layer admits the dimensions.
  if (auto admitted = admit_image_header(source, {.width = width, .height = height}); !admitted) {
    return std::unexpected(admitted.error());
  }
  ComPtr<IWICFormatConverter> converter;
  // One HRESULT threads through creation, initialization and copy: the first failure skips the
  // later steps and is reported once, with its text.
  HRESULT result = factory->CreateFormatConverter(converter.GetAddressOf());
  if (SUCCEEDED(result)) {
    // Straight (not premultiplied) alpha, as the layer's images are.
    result = converter->Initialize(frame.Get(), kRgba32, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom);
  }
  Image image{width, height, std::vector<std::uint8_t>(decoded_bytes(width, height))};
  if (SUCCEEDED(result)) {
    // The whole image, rows width * 4 bytes apart (a 3-pixel-wide image has 12-byte rows), bounded
    // by the buffer that decoded_bytes sized.
    result = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()),
                                   image.rgba.data());
  }
  if (FAILED(result)) {
    return std::unexpected(
        image_decode_failed(source, error_text(static_cast<unsigned long>(result))));
  }
  return image;
}

}  // namespace

Result<Image> Win32Backend::decode_image(std::span<const std::uint8_t> bytes) {
  auto factory = imaging();
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapDecoder> decoder;
  // Empty input is refused, and so is anything over 0xFFFFFFFF bytes, since the memory stream
  // takes a DWORD length.
  if (!factory || bytes.empty() || bytes.size() > 0xFFFFFFFFu ||
      FAILED(factory->CreateStream(stream.GetAddressOf())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size()))) ||
      FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.GetAddressOf()))) {
    return std::unexpected(image_unreadable(""));
  }
  return decode(factory.Get(), decoder.Get(), "");
}

Result<Image> Win32Backend::load_image(const std::filesystem::path& path) {
  // The file check comes first and its error is passed on unchanged; no imaging factory is created
  // for a file it rejects.
  if (auto file = check_image_file(path); !file) {
    return std::unexpected(file.error());
  }
  auto factory = imaging();
  ComPtr<IWICBitmapDecoder> decoder;
  if (!factory || FAILED(factory->CreateDecoderFromFilename(
                      path.wstring().c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                      decoder.GetAddressOf()))) {
    // Errors from here on name the file by its path.
    return std::unexpected(image_unreadable(path.string()));
  }
  return decode(factory.Get(), decoder.Get(), path.string());
}

}  // namespace webshell::win32
