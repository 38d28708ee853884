#include "media/FFmpegInvocation.h"

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Only frames flagged interlaced are touched.
QString deinterlace(bool interlaced) {
    return interlaced ? QStringLiteral("yadif=deint=interlaced,") : QString();
}

// PQ and HLG to SDR BT.709: to linear light, tone-mapped, back to BT.709.
// Mobius keeps the darker tones and the colours and rolls off the highlights
// (hable left a 100-nit white at 65 %). After scaling: on the small picture.
QString toneMapping(bool hdr) {
    return hdr ? QStringLiteral(",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                                "tonemap=tonemap=mobius:desat=0,zscale=t=bt709:m=bt709:r=tv")
               : QString();
}

} // namespace

QString FFmpegInvocation::acceptedContainers() {
    // Containers, elementary streams and single images that name no other
    // file. Left out on purpose: playlists and manifests (hls, dash, concat,
    // imf, webm_dash_manifest), session descriptions (sdp, rtsp, rtp), image
    // sequence patterns (image2), generated inputs (lavfi) and SVG (which may
    // link images).
    return QStringLiteral(
        "mov,matroska,avi,mpegts,mpeg,mxf,gxf,lxf,dv,dnxhd,r3d,cine,flv,asf,nut,ogg,rm,wtv,ivf,"
        "obu,av1,h261,h263,h264,hevc,m4v,mpegvideo,vc1,dirac,cavsvideo,mjpeg,mjpeg_2000,"
        "yuv4mpegpipe,gif,apng,swf,"
        "wav,w64,aiff,caf,mp3,aac,ac3,eac3,dts,dtshd,truehd,mlp,flac,wv,ape,tta,amr,au,mpc,"
        "mpc8,loas,xwma,dsf,"
        "png_pipe,jpeg_pipe,bmp_pipe,tiff_pipe,webp_pipe,dpx_pipe,exr_pipe,j2k_pipe,psd_pipe,"
        "sgi_pipe,pam_pipe,ppm_pipe,pgm_pipe,pbm_pipe,qoi_pipe,gif_pipe,jpegls_pipe,"
        "jpegxl_pipe,sunrast_pipe,xwd_pipe");
}

QStringList FFmpegInvocation::inputOptions() {
    return QStringList{
        QStringLiteral("-protocol_whitelist"),
        QStringLiteral("file"),
        QStringLiteral("-format_whitelist"),
        acceptedContainers(),
    };
}

QString FFmpegInvocation::proresEncoderFor(const QSet<QString>& availableEncoders) {
    return availableEncoders.contains(hardwareProresEncoder()) ? hardwareProresEncoder()
                                                               : softwareProresEncoder();
}

const QString& FFmpegInvocation::outputPath() const {
    return std::visit([](const auto& op) -> const QString& { return op.output; }, m_op);
}

QStringList FFmpegInvocation::arguments(const QString& proresEncoder) const {
    // What the source's facts, when known, call for.
    const bool hdr = m_source && m_source->isHdr();
    const bool interlaced = m_source && m_source->isInterlaced();
    const bool anamorphic = m_source && !m_source->hasSquarePixels();
    return inputOptions() +
           std::visit(
               Overloaded{
                   [&](const ProresVideoToolbox& op) {
                       QStringList list{
                           QStringLiteral("-i"),         op.input,
                           QStringLiteral("-c:v"),       proresEncoder,
                           QStringLiteral("-profile:v"), QStringLiteral("0"),
                       };
                       // The hardware encoder converts by itself; the software one
                       // refuses 4:4:4, RGB and alpha for the Proxy profile.
                       if (m_source && !m_source->is8Bit420() &&
                           proresEncoder != hardwareProresEncoder()) {
                           list << QStringLiteral("-pix_fmt") << QStringLiteral("yuv422p10le");
                       }
                       list << QStringLiteral("-vf")
                            << QStringLiteral("scale=%1:%2:force_original_aspect_ratio=decrease,"
                                              "pad=%1:%2:(ow-iw)/2:(oh-ih)/2")
                                   .arg(op.width)
                                   .arg(op.height)
                            << QStringLiteral("-r") << QStringLiteral("25");
                       if (op.preserveAudio) {
                           list << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le")
                                << QStringLiteral("-ar") << QStringLiteral("48000")
                                << QStringLiteral("-ac") << QStringLiteral("2");
                       } else {
                           list << QStringLiteral("-an");
                       }
                       list << QStringLiteral("-y") << op.output;
                       return list;
                   },
                   [&](const ThumbnailFrame50& op) {
                       // The backslash keeps ffmpeg's filter parser from splitting eq(n,50).
                       const QString frame50 = QStringLiteral("select=eq(n\\,50),");
                       QString filter;
                       // The JPEG encoder takes any pixel format; the picture's
                       // meaning is what may need adapting.
                       if (!hdr && !interlaced && !anamorphic) {
                           filter =
                               (op.lastFrame ? QString() : frame50) +
                               QStringLiteral("scale=400:400:force_original_aspect_ratio=decrease");
                       } else {
                           filter =
                               deinterlace(interlaced) + (op.lastFrame ? QString() : frame50) +
                               // Fitted by the display aspect, then square pixels.
                               QStringLiteral("scale=w='if(gte(dar,1),400,round(400*dar))'"
                                              ":h='if(gte(dar,1),round(400/dar),400)',setsar=1") +
                               toneMapping(hdr);
                       }
                       // "-update 1": each frame overwrites the picture, so the last
                       // one stays (a clip without frame 50 is short enough).
                       return QStringList{
                           QStringLiteral("-i"),
                           op.input,
                           QStringLiteral("-vf"),
                           filter,
                           op.lastFrame ? QStringLiteral("-update") : QStringLiteral("-vframes"),
                           QStringLiteral("1"),
                           QStringLiteral("-q:v"),
                           QStringLiteral("2"),
                           QStringLiteral("-y"),
                           op.output,
                       };
                   },
                   [&](const PreviewProxy400p& op) {
                       QString filter = QStringLiteral("scale=-2:400");
                       if (m_source && !m_source->isPlain()) {
                           // Browsers decode H.264 only in 8-bit 4:2:0; the width
                           // follows the display aspect, the pixels are square.
                           filter = deinterlace(interlaced) +
                                    QStringLiteral("scale=w='round(400*dar/2)*2':h=400,setsar=1") +
                                    toneMapping(hdr) + QStringLiteral(",format=yuv420p");
                       }
                       QStringList list{
                           QStringLiteral("-i"),      op.input,
                           QStringLiteral("-vf"),     filter,
                           QStringLiteral("-c:v"),    QStringLiteral("libx264"),
                           QStringLiteral("-preset"), QStringLiteral("fast"),
                           QStringLiteral("-crf"),    QStringLiteral("23"),
                       };
                       if (hdr) {
                           list << QStringLiteral("-colorspace") << QStringLiteral("bt709")
                                << QStringLiteral("-color_primaries") << QStringLiteral("bt709")
                                << QStringLiteral("-color_trc") << QStringLiteral("bt709");
                       }
                       list << QStringLiteral("-movflags") << QStringLiteral("+faststart")
                            << QStringLiteral("-an") << QStringLiteral("-y") << op.output;
                       return list;
                   },
               },
               m_op);
}

QStringList FFmpegInvocation::probeArguments(const QString& sourcePath) {
    return QStringList{
               QStringLiteral("-v"),
               QStringLiteral("error"),
               QStringLiteral("-show_entries"),
               QStringLiteral("format=duration"),
               QStringLiteral("-of"),
               QStringLiteral("default=noprint_wrappers=1:nokey=1"),
           } +
           inputOptions() + QStringList{sourcePath};
}

QStringList FFmpegInvocation::sourceProbeArguments(const QString& sourcePath) {
    return QStringList{
               QStringLiteral("-v"),
               QStringLiteral("error"),
               QStringLiteral("-show_entries"),
               QStringLiteral("format=duration:stream=codec_type,pix_fmt,color_transfer,"
                              "sample_aspect_ratio,field_order"),
               QStringLiteral("-of"),
               QStringLiteral("json"),
           } +
           inputOptions() + QStringList{sourcePath};
}
