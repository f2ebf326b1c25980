#pragma once

#include <QApplication>
#include <QStandardPaths>

namespace Quellmar::Test
{
	/// The process's QApplication for widget tests, made on first use and kept until exit
	/// (Qt allows one per process). Settings go to Qt's test locations.
	inline QApplication& guiApp()
	{
		static int argc = 1;
		static char name[] = "test_gui";
		static char* argv[] = {name, nullptr};
		static QApplication* app = []() {
			QStandardPaths::setTestModeEnabled(true);
			auto* created = new QApplication(argc, argv);
			QApplication::setOrganizationName(QStringLiteral("QuellmarTests"));
			QApplication::setApplicationName(QStringLiteral("test_gui"));
			return created;
		}();
		return *app;
	}
}
