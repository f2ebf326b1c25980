#pragma once

#include "host/image/Image.h"

#include <memory>

namespace Quellmar
{
	class MemImage;

	/// An image in an OpenGL texture of the host's share group.
	///
	/// One slice gives a 2D texture, more slices a 3D texture (or a 2D array texture with the
	/// `ArrayTexture` option). Internal formats follow the pixel type and channel count:
	/// - 8-, 16- and 32-bit integer types use integer formats (R8UI, RG16I, RGBA32UI, ...), so
	///   values stay exact; sample them with usampler/isampler. With the `Normalized` option the
	///   8- and 16-bit types use normalised formats (R8, RG16_SNORM, ...) for filtered sampling;
	///   signed normalised values read back exactly except the most negative one;
	/// - float uses R32F ... RGBA32F, half float R16F ... RGBA16F;
	/// - double has no OpenGL format: its bits are kept in a 32-bit unsigned integer texture of
	///   twice the width, a container that reads back exactly but cannot be sampled as values;
	/// - three channels are stored in a four-channel format (renderable), the fourth unused.
	/// At most four channels. Every operation needs an OpenGL context: the calling thread's
	/// current one, or else one that the context manager lends for the call.
	class GlImage : public Image
	{
	public:
		enum Options : int
		{
			Default = 0,
			Normalized = 1,     ///< normalised formats for 8- and 16-bit integer types
			ArrayTexture = 2    ///< volumes as 2D array textures instead of 3D textures
		};

		/// A texture of the descriptor, filled from `data` (tightly packed, the memory image
		/// layout) when given, otherwise with undefined content. When OpenGL is not available or
		/// the texture cannot be made (unsupported format, too large) the image is invalid (logged).
		explicit GlImage(const ImageDescriptor& descriptor, int options = Default, const void* data = nullptr);
		~GlImage() override;
		GlImage(GlImage&& other) noexcept;
		GlImage& operator=(GlImage&& other) noexcept;

		Location location() const override { return OpenGL; }

		/// True when the image has a texture.
		bool isValid() const;
		/// The texture name (0 when invalid).
		unsigned int id() const;
		/// GL_TEXTURE_2D, GL_TEXTURE_3D or GL_TEXTURE_2D_ARRAY.
		unsigned int target() const;
		/// The texture's internal format (GL_R8UI, GL_RGBA32F, ...).
		unsigned int internalFormat() const;
		/// True for integer internal formats (sampled as usampler/isampler).
		bool isIntegerTexture() const;
		int options() const { return m_options; }

		/// Replaces the whole content from tightly packed values (`byteSize()` bytes).
		bool upload(const void* data);
		/// Replaces the content from a memory image of the same pixel type, extent and channels.
		bool upload(const MemImage& image);
		/// Reads the whole content back into `byteSize()` bytes, tightly packed.
		bool download(void* data) const;
		/// Reads the content back into a memory image of the same pixel type, extent and channels.
		bool download(MemImage& image) const;
		/// A new memory image with the content (and descriptor); null when reading fails.
		std::unique_ptr<MemImage> toMemImage() const;
		/// Reads an unsigned 8-bit image back as RGBA bytes (width x height x slices x 4): one
		/// channel becomes grey, missing channels 0 and a missing alpha 255. False for other types.
		bool readRgba8(unsigned char* out) const;

		/// Replaces the content with that of `source` (same pixel type, extent and channels),
		/// copied on the GPU: in the calling thread's context, in order with its other commands,
		/// or in a lent context, waited for. False when it fails (logged).
		bool copyFrom(const GlImage& source);
		/// A new texture with a copy of the content (copied on the GPU); null when it fails.
		std::unique_ptr<GlImage> clone() const;
		/// A new image object over the same texture: changes show in both.
		std::unique_ptr<GlImage> shallowCopy() const;

		/// Takes over the texture of an image when the last image object over it is destroyed
		/// (see `setRecycler`), instead of the texture being deleted.
		class Recycler
		{
		public:
			virtual ~Recycler() = default;
			/// `image` is a new image object over the released texture, with the layout and the
			/// options the texture was made with. Keeping it keeps the texture; letting it go
			/// deletes the texture. Runs on the releasing thread, in whatever context is current
			/// there.
			virtual void recycle(GlImage&& image) noexcept = 0;
		};

		/// Hands the texture (shared by shallow copies) to `recycler` when its last image object
		/// is destroyed, while the recycler still exists; an empty pointer restores deletion. Set
		/// it before the image is shared with other threads.
		void setRecycler(std::weak_ptr<Recycler> recycler);

		/// True when a texture of the descriptor can be made (pixel type known, 1 to 4 channels,
		/// positive extents); says nothing about the size limits of the driver.
		static bool isSupported(const ImageDescriptor& descriptor);

	private:
		struct Texture;
		GlImage(const ImageDescriptor& descriptor, int options, std::shared_ptr<Texture> texture);

		std::shared_ptr<Texture> m_texture;
		int m_options = Default;
	};
}
