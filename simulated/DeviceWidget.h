#pragma once

#include "host/core/Configurable.h"

#include <QString>
#include <QWidget>

#include <map>
#include <string>
#include <utility>

class QDoubleSpinBox;
class QFormLayout;

namespace Quellmar
{
	class FakeTrackingStream;
	class Properties;
	class Vec3Widget;

	/// The editor of one simulated tracking device: a titled group with one row per device key,
	/// starting with "Speed". It reads and writes the device's configuration block ("speed" and
	/// the kind's keys; neither "name" nor "enabled"), and announces every edit with the ID of the
	/// instrument it shows.
	///
	/// Loading a block never emits `deviceChanged`. The boxes do not clamp what they load: a value
	/// the boxes cannot show exactly (more decimals, or beyond a box's range) is written back
	/// unchanged until the user edits that very field.
	class DeviceWidget
		: public QWidget
		, public Configurable
	{
		Q_OBJECT

	public:
		DeviceWidget(FakeTrackingStream* stream, const QString& title, QWidget* parent = nullptr);
		~DeviceWidget() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// Emits `deviceChanged(deviceId)`.
		void onDeviceChanged();

		QDoubleSpinBox* speedBox() const { return m_speed; }

	signals:
		void deviceChanged(std::string id);

	public:
		/// The ID of the instrument whose device the editor shows (set by the panel).
		std::string deviceId;

	protected:
		/// Appends a row with a spin box of three decimals (range unbounded unless set after).
		QDoubleSpinBox* addDoubleRow(const QString& label);
		/// Appends a row with a horizontal `Vec3Widget`.
		Vec3Widget* addVectorRow(const QString& label);
		/// Shows the key's value when the block holds a usable one (a number / a 3-vector).
		void loadDouble(const Properties& properties, const std::string& key, QDoubleSpinBox* box);
		void loadVector(const Properties& properties, const std::string& key, Vec3Widget* widget);
		/// The value to write: the exact loaded value unless the user changed the box since.
		double valueOf(const QDoubleSpinBox* box) const;

		QFormLayout* m_form = nullptr;
		QDoubleSpinBox* m_speed = nullptr;
		FakeTrackingStream* m_stream = nullptr;

	private:
		/// Per box: what it showed after the last load, and the exact value loaded.
		std::map<const QDoubleSpinBox*, std::pair<double, double>> m_loaded;
	};
}
