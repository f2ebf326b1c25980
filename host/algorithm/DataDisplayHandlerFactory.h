#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	class DataDisplayHandler;

	/// The host's registry of display handlers: named creators of the objects that show a kind of
	/// data in the views. Process-wide and thread-safe.
	class DataDisplayHandlerFactory
	{
	public:
		using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;

		/// Registers a creator under `name`. An empty name or creator, or a name already registered,
		/// is refused with a warning (the first registration stays). Returns whether it was added.
		static bool registerHandler(const std::string& name, Creator creator);

		/// Names of the registered handlers, in registration order.
		static std::vector<std::string> handlerNames();
		static bool isRegistered(const std::string& name);

		/// The creator registered under `name`; an empty function for an unknown name.
		/// (Calling it needs the complete handler type, so it is the caller who does.)
		static Creator creator(const std::string& name);

		/// Forgets every registration (host shut-down).
		static void clear();
	};
}
