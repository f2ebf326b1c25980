#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"

namespace Quellmar
{
	/// The host application's own settings (GUI preferences). Every construction loads the
	/// stored values; `save` stores them. Used on the GUI thread.
	class Settings : public Configurable
	{
	public:
		template <typename T>
		class Setting : public Parameter<T>
		{
		public:
			using Parameter<T>::Parameter;
			using Parameter<T>::operator=;
		};

		Settings();
		~Settings() override;
		Settings(const Settings&) = delete;
		Settings& operator=(const Settings&) = delete;

		/// Stores the current values; false when they could not be written.
		bool save() const;

		/// How the views draw tracking-quality bars (`GlScalarBarOverlay::RenderMode`; 3 hides them).
		Setting<int> qualityBarRenderMode{"qualityBarRenderMode", 1, this};
	};
}
