/*
 * Creates the process's single QApplication in a function-local static, so later calls return the
 * same object.
 */
#include "GuiTestApp.h"

#include <QStandardPaths>

#include <cerrno>

namespace Quellmar::Test
{
	QApplication& guiApp()
	{
		// Static because QApplication keeps using argc and argv as long as it lives.
		static int argc = 1;
		static char* argv[] = {program_invocation_short_name, nullptr};
		static QApplication* app = []() {
			QStandardPaths::setTestModeEnabled(true);
			auto* created = new QApplication(argc, argv);
			QApplication::setOrganizationName(QStringLiteral("QuellmarTests"));
			QApplication::setApplicationName(QString::fromLocal8Bit(program_invocation_short_name));
			return created;
		}();
		return *app;
	}
}
