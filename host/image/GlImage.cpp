/*
 * Keeps image pixels in an OpenGL texture and moves them to and from client memory. `formatFor`
 * turns a descriptor into texture formats once, at construction, and uploads, read-backs and
 * copies reuse that result from the shared `Texture`. OpenGL work runs as a lambda through the
 * context manager; each transfer lambda checks for a context, clears old errors, issues its
 * commands and hands the error text back to be logged by the caller. Image objects hold the
 * texture by shared pointer, so the last one to go triggers its deletion or recycling.
 */
#include "host/image/GlImage.h"

#include "host/core/Log.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GlApi.h"
#include "host/image/MemImage.h"

#include <cstring>
#include <utility>
#include <vector>

namespace Quellmar
{
	// Named (not anonymous): GlImage::Texture holds one.
	namespace GlImageInternal
	{
		/// How one descriptor maps onto a texture.
		struct TextureFormat
		{
			GLenum internalFormat = 0;
			GLenum format = 0;   ///< external format of uploads and read-backs
			GLenum type = 0;     ///< external type
			int widthFactor = 1; ///< texels per pixel along x (2 for the double container)
			bool integer = false;
		};
	}

	namespace
	{
		const char* const kGlImageCategory = "GlImage";
		using GlImageInternal::TextureFormat;

		GLenum pick(int channels, GLenum r, GLenum rg, GLenum rgba)
		{
			switch (channels)
			{
			case 1:
				return r;
			case 2:
				return rg;
			default:
				return rgba;   // three channels are kept in four
			}
		}

		// Returns false for an unknown pixel type or channel count. The internal format says how
		// texels are stored, `format` and `type` how client memory looks: three byte channels give
		// GL_RGBA8UI with GL_RGB_INTEGER, so client data stay at three bytes per pixel and OpenGL
		// converts during the transfer.
		bool formatFor(const ImageDescriptor& d, int options, TextureFormat& f)
		{
			const int c = d.channels;
			// This also keeps the index `c - 1` within the four-entry tables below.
			if (c < 1 || c > 4)
				return false;
			const bool normalized = (options & GlImage::Normalized) != 0;
			const GLenum intFormats[4] = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};
			const GLenum floatFormats[4] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
			switch (d.pixelType)
			{
			case PixelTypes::UByte:
				f.type = GL_UNSIGNED_BYTE;
				f.internalFormat = normalized ? pick(c, GL_R8, GL_RG8, GL_RGBA8) : pick(c, GL_R8UI, GL_RG8UI, GL_RGBA8UI);
				f.integer = !normalized;
				break;
			case PixelTypes::Byte:
				f.type = GL_BYTE;
				f.internalFormat = normalized ? pick(c, GL_R8_SNORM, GL_RG8_SNORM, GL_RGBA8_SNORM) : pick(c, GL_R8I, GL_RG8I, GL_RGBA8I);
				f.integer = !normalized;
				break;
			case PixelTypes::UShort:
				f.type = GL_UNSIGNED_SHORT;
				f.internalFormat = normalized ? pick(c, GL_R16, GL_RG16, GL_RGBA16) : pick(c, GL_R16UI, GL_RG16UI, GL_RGBA16UI);
				f.integer = !normalized;
				break;
			case PixelTypes::Short:
				f.type = GL_SHORT;
				f.internalFormat = normalized ? pick(c, GL_R16_SNORM, GL_RG16_SNORM, GL_RGBA16_SNORM) : pick(c, GL_R16I, GL_RG16I, GL_RGBA16I);
				f.integer = !normalized;
				break;
			case PixelTypes::UInt:
				f.type = GL_UNSIGNED_INT;
				// `Normalized` is ignored for the 32-bit integer types, which stay integer
				// textures whatever the options say.
				f.internalFormat = pick(c, GL_R32UI, GL_RG32UI, GL_RGBA32UI);
				f.integer = true;
				break;
			case PixelTypes::Int:
				f.type = GL_INT;
				f.internalFormat = pick(c, GL_R32I, GL_RG32I, GL_RGBA32I);
				f.integer = true;
				break;
			// The two float cases leave `integer` and `widthFactor` at their defaults, so `f` has
			// to come in freshly constructed.
			case PixelTypes::Float:
				f.type = GL_FLOAT;
				f.internalFormat = pick(c, GL_R32F, GL_RG32F, GL_RGBA32F);
				break;
			case PixelTypes::HFloat:
				f.type = GL_HALF_FLOAT;
				f.internalFormat = pick(c, GL_R16F, GL_RG16F, GL_RGBA16F);
				break;
			case PixelTypes::Double:
				// each double is two 32-bit words: twice as many texels of the same channel count
				f.type = GL_UNSIGNED_INT;
				// A 100 pixel wide image with two double channels becomes 200 texels of GL_RG32UI:
				// 16 bytes per pixel, held as two texels of 8 bytes.
				f.internalFormat = pick(c, GL_R32UI, GL_RG32UI, GL_RGBA32UI);
				f.integer = true;
				f.widthFactor = 2;
				break;
			default:
				return false;
			}
			// OpenGL rejects a transfer that pairs an integer internal format with a non-integer
			// external one or the reverse, so the table has to follow `integer`.
			f.format = f.integer ? intFormats[c - 1] : floatFormats[c - 1];
			return true;
		}

		/// Pixel-store state for tightly packed client memory, restored afterwards.
		struct PackedPixelStore
		{
			GLint unpackAlignment = 4;
			GLint packAlignment = 4;
			GLint unpackBuffer = 0;
			GLint packBuffer = 0;
			// Needs a current context, as does the destructor, so an instance lives inside the
			// lambda that does the transfer.
			PackedPixelStore()
			{
				glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
				glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
				glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
				glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
				// With the usual alignment of 4, a row of five 3-byte pixels (15 bytes) would be
				// taken as 16 and each following row would shift; alignment 1 matches the packed
				// layout.
				glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
				glPixelStorei(GL_PACK_ALIGNMENT, 1);
				// While a pixel buffer is bound, OpenGL reads the data pointer as an offset into
				// that buffer instead of as a client address.
				glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
				glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
				glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
				glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
				glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
				glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
				glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
				glPixelStorei(GL_PACK_ROW_LENGTH, 0);
				glPixelStorei(GL_PACK_IMAGE_HEIGHT, 0);
				glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
				glPixelStorei(GL_PACK_SKIP_ROWS, 0);
				glPixelStorei(GL_PACK_SKIP_IMAGES, 0);
			}
			~PackedPixelStore()
			{
				glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
				glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
				glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer));
				glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer));
			}
		};

		/// Logs at error level when OpenGL works, at debug level when it is not available at all
		/// (the context manager has reported that once already).
		void reportFailure(const std::string& message)
		{
			if (GL::ContextManager::get().isAvailable())
				QLM_LOG_ERROR(kGlImageCategory, message);
			else
				QLM_LOG_DEBUG(kGlImageCategory, message);
		}

		/// Copies the whole content of one texture into another of the same layout on the GPU, in
		/// the calling thread's context or a lent one (`wait`: finished before returning). Returns
		/// what went wrong, empty on success.
		std::string copyTextureContent(GLuint sourceId, GLenum sourceTarget, GLuint targetId, GLenum targetTarget, const ImageDescriptor& d, int widthFactor, bool wait)
		{
			std::string problem;
			GL::ContextManager::get().runInContext(
				[&] {
					// Comes before the first OpenGL call, since calling OpenGL without a current
					// context is undefined.
					if (!GL::ContextManager::hasCurrent())
					{
						problem = "OpenGL is not available";
						return;
					}
					// Drops errors left by earlier commands, which `takeErrors` would otherwise
					// blame on this copy.
					while (glGetError() != GL_NO_ERROR)
					{
					}
					// Copies raw texels of level 0 without format conversion. The width counts
					// texels, not pixels, so a double image passes twice its pixel width; without
					// the factor only its left half would be copied.
					glCopyImageSubData(sourceId, sourceTarget, 0, 0, 0, 0, targetId, targetTarget, 0, 0, 0, 0, d.width * widthFactor, d.height, d.slices);
					problem = GL::detail::takeErrors();
				},
				wait);
			return problem;
		}
	}

	/// The texture object; shared by shallow copies and deleted with a context current, or
	/// handed to its recycler.
	struct GlImage::Texture
	{
		GLuint id = 0;
		GLenum target = 0;
		TextureFormat format;
		ImageDescriptor layout;   ///< the descriptor the texture was made for
		int options = Default;
		// Weak, so a texture does not keep its recycler alive; once the recycler is gone, the
		// texture is deleted normally.
		std::weak_ptr<Recycler> recycler;

		// Runs when the last image object over the texture goes. With a living recycler the
		// texture name moves into a new `Texture` that is offered to it; otherwise the name is
		// deleted in a context.
		~Texture()
		{
			if (!id)
				return;
			if (std::shared_ptr<Recycler> taker = recycler.lock())
			{
				try
				{
					// `recycler` is not copied to the new holder. If the taker lets the image go,
					// its destructor therefore deletes the texture instead of offering it again
					// without end.
					auto revived = std::make_shared<Texture>();
					revived->id = id;
					revived->target = target;
					revived->format = format;
					revived->layout = layout;
					revived->options = options;
					// From here `revived` alone owns the name. Leaving `id` set would have both
					// holders delete the same texture.
					id = 0;
					// what the recycler does not keep is deleted with the new image object
					taker->recycle(GlImage(layout, options, std::move(revived)));
					return;
				}
				catch (...)
				{
					// An exception before the handover, such as a failed allocation, leaves `id`
					// set and falls through to plain deletion; after it, the new holder is
					// responsible.
					if (!id)
						return;
				}
			}
			// The lambda takes a copy of the name because this object is being destroyed.
			const GLuint name = id;
			GL::ContextManager::get().runInContext([name] {
				if (GL::ContextManager::hasCurrent())
					glDeleteTextures(1, &name);
			});
		}
	};

	GlImage::GlImage(const ImageDescriptor& descriptor, int options, const void* data)
		: Image(descriptor)
		, m_options(options)
	{
		TextureFormat format;
		if (!descriptor.isValid() || !formatFor(descriptor, options, format))
		{
			reportFailure("Cannot create an OpenGL image of " + descriptor.toString() + ": unsupported pixel type, extent or channel count");
			return;
		}
		auto texture = std::make_shared<Texture>();
		texture->format = format;
		texture->layout = descriptor;
		texture->options = options;
		// `ArrayTexture` matters only for more than one slice: ten slices give a 3D texture or an
		// array of ten layers, a single slice is a 2D texture either way.
		texture->target = descriptor.slices > 1 ? ((options & ArrayTexture) ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_3D) : GL_TEXTURE_2D;

		std::string problem;
		GL::ContextManager::get().runInContext(
			[&] {
				if (!GL::ContextManager::hasCurrent())
				{
					problem = "OpenGL is not available";
					return;
				}
				while (glGetError() != GL_NO_ERROR)
				{
				}
				// The limit below applies to texels: a double image 10000 pixels wide needs 20000.
				const GLsizei w = descriptor.width * format.widthFactor;
				const GLsizei h = descriptor.height;
				const GLsizei s = descriptor.slices;
				GLint maxSize = 0;
				GLint maxDepth = 0;
				glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
				if (texture->target == GL_TEXTURE_3D)
				{
					glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxSize);
					maxDepth = maxSize;
				}
				else if (texture->target == GL_TEXTURE_2D_ARRAY)
					glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxDepth);
				// `maxDepth` stays 0 for a 2D texture, so the depth test is skipped for a single
				// slice.
				if (w > maxSize || h > maxSize || (s > 1 && s > maxDepth))
				{
					problem = "too large for the driver (at most " + std::to_string(maxSize) + " texels per axis)";
					return;
				}
				glCreateTextures(texture->target, 1, &texture->id);
				// Storage made this way is immutable: one level of fixed size and format. Later
				// uploads can replace the content only, which is why they use the sub-image calls.
				if (texture->target == GL_TEXTURE_2D)
					glTextureStorage2D(texture->id, 1, format.internalFormat, w, h);
				else
					glTextureStorage3D(texture->id, 1, format.internalFormat, w, h, s);
				// Integer textures are incomplete under linear filtering and cannot be sampled
				// properly, so nearest is the setting that suits every format here.
				glTextureParameteri(texture->id, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
				glTextureParameteri(texture->id, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
				glTextureParameteri(texture->id, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
				glTextureParameteri(texture->id, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
				glTextureParameteri(texture->id, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
				if (data)
				{
					// The inner scope puts the caller's alignments and buffer bindings back before
					// the errors are collected.
					PackedPixelStore store;
					if (texture->target == GL_TEXTURE_2D)
						glTextureSubImage2D(texture->id, 0, 0, 0, w, h, format.format, format.type, data);
					else
						glTextureSubImage3D(texture->id, 0, 0, 0, 0, w, h, s, format.format, format.type, data);
				}
				const std::string errors = GL::detail::takeErrors();
				if (!errors.empty())
					problem = errors;
			},
			true);
		if (!problem.empty())
		{
			reportFailure("Cannot create an OpenGL image of " + descriptor.toString() + ": " + problem);
			// the texture (if any) is released by its holder
			return;
		}
		// Reached only on success; after any failure `m_texture` stays null, which is what
		// `isValid` reports.
		m_texture = std::move(texture);
	}

	// Wraps an existing texture without any OpenGL call; used for shallow copies and for handing a
	// released texture to its recycler.
	GlImage::GlImage(const ImageDescriptor& descriptor, int options, std::shared_ptr<Texture> texture)
		: Image(descriptor)
		, m_texture(std::move(texture))
		, m_options(options)
	{
	}

	GlImage::~GlImage() = default;

	// The source keeps its descriptor and options but loses its texture, so it becomes invalid.
	GlImage::GlImage(GlImage&& other) noexcept
		: Image(other.m_descriptor)
		, m_texture(std::move(other.m_texture))
		, m_options(other.m_options)
	{
	}

	GlImage& GlImage::operator=(GlImage&& other) noexcept
	{
		if (this != &other)
		{
			m_descriptor = other.m_descriptor;
			// Letting go of the previous texture may delete or recycle it right here, if this was
			// its last image object.
			m_texture = std::move(other.m_texture);
			m_options = other.m_options;
		}
		return *this;
	}

	void GlImage::setRecycler(std::weak_ptr<Recycler> recycler)
	{
		// Stored in the shared `Texture`, so it applies to all shallow copies; on an invalid image
		// the call does nothing.
		if (m_texture)
			m_texture->recycler = std::move(recycler);
	}

	bool GlImage::isValid() const
	{
		return m_texture && m_texture->id != 0;
	}

	unsigned int GlImage::id() const
	{
		return m_texture ? m_texture->id : 0;
	}

	unsigned int GlImage::target() const
	{
		return m_texture ? m_texture->target : 0;
	}

	unsigned int GlImage::internalFormat() const
	{
		return m_texture ? m_texture->format.internalFormat : 0;
	}

	bool GlImage::isIntegerTexture() const
	{
		return m_texture && m_texture->format.integer;
	}

	bool GlImage::isSupported(const ImageDescriptor& descriptor)
	{
		// The default options suffice, because options change which format is picked but not
		// whether there is one.
		TextureFormat f;
		return descriptor.isValid() && formatFor(descriptor, Default, f);
	}

	bool GlImage::upload(const void* data)
	{
		if (!isValid() || !data)
		{
			reportFailure("Cannot upload into an invalid OpenGL image");
			return false;
		}
		const Texture& t = *m_texture;
		const ImageDescriptor& d = m_descriptor;
		std::string problem;
		// The data are read before the call returns. In the calling thread's own context later
		// commands see the new content in order (and the stream worker flushes after each frame);
		// a lent context is let go afterwards, so the upload is waited for there, for the contexts
		// that use the texture next.
		const bool lentContext = !GL::ContextManager::hasCurrent();
		// `lentContext` is determined before this call, since inside the lambda a lent context
		// counts as current too.
		GL::ContextManager::get().runInContext(
			[&] {
				if (!GL::ContextManager::hasCurrent())
				{
					problem = "OpenGL is not available";
					return;
				}
				while (glGetError() != GL_NO_ERROR)
				{
				}
				PackedPixelStore store;
				const GLsizei w = d.width * t.format.widthFactor;
				if (t.target == GL_TEXTURE_2D)
					glTextureSubImage2D(t.id, 0, 0, 0, w, d.height, t.format.format, t.format.type, data);
				else
					glTextureSubImage3D(t.id, 0, 0, 0, 0, w, d.height, d.slices, t.format.format, t.format.type, data);
				problem = GL::detail::takeErrors();
			},
			lentContext);
		if (!problem.empty())
		{
			reportFailure("Uploading an OpenGL image of " + d.toString() + " failed: " + problem);
			return false;
		}
		return true;
	}

	bool GlImage::upload(const MemImage& image)
	{
		// The pointer overload cannot check how much memory it is given, so a differing layout has
		// to be refused here.
		if (!image.descriptor().sameLayout(m_descriptor))
		{
			QLM_LOG_ERROR(kGlImageCategory, "Cannot upload a memory image of " + image.descriptor().toString() + " into an OpenGL image of " + m_descriptor.toString());
			return false;
		}
		return upload(image.data());
	}

	bool GlImage::download(void* data) const
	{
		if (!isValid() || !data)
		{
			reportFailure("Cannot read back an invalid OpenGL image");
			return false;
		}
		const Texture& t = *m_texture;
		const ImageDescriptor& d = m_descriptor;
		const std::size_t size = d.byteSize();
		std::string problem;
		GL::ContextManager::get().runInContext([&] {
			if (!GL::ContextManager::hasCurrent())
			{
				problem = "OpenGL is not available";
				return;
			}
			while (glGetError() != GL_NO_ERROR)
			{
			}
			PackedPixelStore store;
			// The size lets OpenGL raise an error instead of writing past the buffer. All slices
			// are read in one call, in the external format used for uploads.
			glGetTextureImage(t.id, 0, t.format.format, t.format.type, static_cast<GLsizei>(size), data);
			problem = GL::detail::takeErrors();
		});
		if (!problem.empty())
		{
			reportFailure("Reading back an OpenGL image of " + d.toString() + " failed: " + problem);
			return false;
		}
		return true;
	}

	bool GlImage::download(MemImage& image) const
	{
		if (!image.descriptor().sameLayout(m_descriptor))
		{
			QLM_LOG_ERROR(kGlImageCategory, "Cannot read an OpenGL image of " + m_descriptor.toString() + " into a memory image of " + image.descriptor().toString());
			return false;
		}
		return download(image.data());
	}

	std::unique_ptr<MemImage> GlImage::toMemImage() const
	{
		if (!isValid())
		{
			reportFailure("Cannot read back an invalid OpenGL image");
			return nullptr;
		}
		std::unique_ptr<MemImage> image = MemImage::create(m_descriptor);
		if (!image || !download(*image))
			return nullptr;
		return image;
	}

	bool GlImage::readRgba8(unsigned char* out) const
	{
		// Normalised and integer textures both pass: each is read with its matching external
		// format and yields the stored bytes.
		if (m_descriptor.pixelType != PixelTypes::UByte)
		{
			QLM_LOG_ERROR(kGlImageCategory, "Only unsigned 8-bit OpenGL images can be read back as RGBA bytes, not " + m_descriptor.toString());
			return false;
		}
		if (!out)
			return false;
		const int c = m_descriptor.channels;
		if (c == 4)
			return download(out);
		// Fewer than four channels are read in their own layout first and then widened pixel by
		// pixel.
		std::vector<unsigned char> native(m_descriptor.byteSize());
		if (!download(native.data()))
			return false;
		const std::size_t n = m_descriptor.pixelCount();
		for (std::size_t i = 0; i < n; ++i)
		{
			const unsigned char* src = native.data() + i * static_cast<std::size_t>(c);
			unsigned char* dst = out + i * 4;
			// One channel of 7 becomes 7, 7, 7, 255; two channels 10, 20 become 10, 20, 0, 255.
			if (c == 1)
				dst[0] = dst[1] = dst[2] = src[0];
			else
			{
				dst[0] = src[0];
				dst[1] = src[1];
				dst[2] = c > 2 ? src[2] : 0;
			}
			dst[3] = 255;
		}
		return true;
	}

	std::unique_ptr<GlImage> GlImage::clone() const
	{
		if (!isValid())
		{
			reportFailure("Cannot copy an invalid OpenGL image");
			return nullptr;
		}
		// The same options give the same target and internal format. A recycler set on this image
		// is not passed on to the copy.
		std::unique_ptr<GlImage> copy(new GlImage(m_descriptor, m_options));
		if (!copy->isValid())
			return nullptr;
		// Waited for even in the caller's own context, so the new texture is complete before
		// another context uses it.
		const std::string problem = copyTextureContent(m_texture->id, m_texture->target, copy->m_texture->id, copy->m_texture->target, m_descriptor, m_texture->format.widthFactor, true);
		if (!problem.empty())
		{
			reportFailure("Copying an OpenGL image of " + m_descriptor.toString() + " failed: " + problem);
			return nullptr;
		}
		return copy;
	}

	bool GlImage::copyFrom(const GlImage& source)
	{
		// Equal layouts can still differ in target, when only one volume was made with
		// `ArrayTexture`; such pairs are refused.
		if (!isValid() || !source.isValid() || !source.descriptor().sameLayout(m_descriptor) || source.target() != target())
		{
			reportFailure("Cannot copy an OpenGL image of " + source.descriptor().toString() + " into one of " + m_descriptor.toString());
			return false;
		}
		const std::string problem =
			copyTextureContent(source.m_texture->id, source.m_texture->target, m_texture->id, m_texture->target, m_descriptor, source.m_texture->format.widthFactor, !GL::ContextManager::hasCurrent());
		if (!problem.empty())
		{
			reportFailure("Copying an OpenGL image of " + m_descriptor.toString() + " failed: " + problem);
			return false;
		}
		return true;
	}

	std::unique_ptr<GlImage> GlImage::shallowCopy() const
	{
		// Shares ownership of the texture; an invalid image gives a non-null copy that is invalid
		// as well.
		return std::unique_ptr<GlImage>(new GlImage(m_descriptor, m_options, m_texture));
	}
}
