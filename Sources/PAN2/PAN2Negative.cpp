/*
 * Builds a negative prompt by filling a clip's time span into a fixed JSON text. prompt works out
 * the time of the last frame, has formatG print it briefly, and puts the resulting span wherever a
 * copy of templateText holds the placeholder. The template is built once and shared by all
 * callers, so the replacements are made on a private copy. Nothing is parsed as JSON here; the
 * text stays valid because a whole quoted string is exchanged for another.
 */
#include "PAN2/PAN2Negative.hpp"

#include <cstdio>

namespace pan2 {

// Returns a reference to a function-local static, which the language initialises once even when
// several threads arrive together. The reference stays usable until the program's static objects
// are destroyed, and the text still contains its placeholders, so a caller who wants a finished
// prompt goes through prompt instead.
const std::string& PAN2Negative::templateText() {
  // Adjacent literals are joined with nothing between them, so a word cut at the end of one piece
  // continues in the next, and a space at a cut must be kept on one side. The J delimiter lets the
  // JSON's quotes stand unescaped. An edit that alters the spelling of a placeholder, its quotes
  // included, would leave it unfilled, since prompt looks for the exact characters.
  static const std::string text =
    R"J({"video_style":"low quality, blur, softness, reduced detail, noise, compression, banding art)J"
    R"J(ifacts, blocking artifacts, ringing around edges, aliasing shimmer, jagged stair-stepped edg)J"
    R"J(es, moire patterns on fabric, oversharpening halos, smeared fine textures, waxy plastic surf)J"
    R"J(aces, posterized gradients, muddy crushed shadows, washed out colors, dull flat contrast, lo)J"
    R"J(w dynamic range, heavy film grain, visible pixelation, macroblocking in motion, motion smear)J"
    R"J(ing, ghosting trails, temporal shimmer, frame stutter, judder on pans, frame blending, dupli)J"
    R"J(cated frames, low frame rate feel, unstable exposure, rolling shutter wobble, strong lens di)J"
    R"J(stortion, chromatic aberration fringes, heavy vignetting, muddy dirty smudged lens, unstable)J"
    R"J( soft focus drift, unstable focus hunting, unstable amateur camcorder look, unstable cheap w)J"
    R"J(ebcam look, unstable upscaled low resolution source","lighting":"overexposure, clipped highl)J"
    R"J(ights, underexposure, harsh lighting, overly deep skin shadows, brightness fading, excessive)J"
    R"J( lighting saturation, chroma-clipped highlights, neon-like skin tones, colored spill overwhe)J"
    R"J(lming local material colors, oversaturated bloom, unnatural neon color casts, hue drift, chr)J"
    R"J(oma noise, bad white balance, color pulsing, flickering light, unnatural lighting","perspect)J"
    R"J(ive_view":"warped geometry, distorted perspective, inconsistent spatial relationships, unmot)J"
    R"J(ivated layout changes, camera teleport or jump, viewpoint reset, wrong depth or occlusion",")J"
    R"J(subjects_lifecycle":[{"subject_id":"<|Subject1|>","display_name":"malformed inconsistent sub)J"
    R"J(ject","subject_attribute":"broken anatomy, distorted body proportions, reversed pelvis, twis)J"
    R"J(ted torso, warped hands, extra fingers, missing fingers, fused limbs, floating objects, melt)J"
    R"J(ing faces, asymmetric eyes, drifting pupils, broken teeth, stretched necks, misplaced joints)J"
    R"J(, rubbery limbs, sliding feet, feet clipping into the floor, hair merging with background, c)J"
    R"J(lothing fusing with skin, props passing through bodies, identity drift, face morphing, age j)J"
    R"J(umps, texture crawling, background warping, popping objects, sudden lighting jumps, inconsis)J"
    R"J(tent shadows, duplicated subjects, vanishing objects, collapsing geometry, jittering edges, )J"
    R"J(flicker between frames, unnatural motion, robotic movement, frozen poses, stiff gestures, mu)J"
    R"J(ddy jerky transitions, unstable inconsistent scale, unstable wrong proportions"}],"init_fram)J"
    R"J(e_visual_description":"blur or softness, reduced detail, noise or compression artifacts, cli)J"
    R"J(pped highlights, warped hands, extra fingers, missing fingers, fused limbs, floating objects)J"
    R"J(, melting faces, asymmetric eyes, drifting pupils, broken teeth, stretched necks, misplaced )J"
    R"J(joints, rubbery limbs, sliding feet, feet clipping into the floor, hair merging with backgro)J"
    R"J(und, clothing fusing with skin, props passing through bodies, identity drift, face morphing,)J"
    R"J( age jumps, texture crawling, background warping, popping objects, sudden lighting jumps, in)J"
    R"J(consistent shadows, duplicated subjects, vanishing objects, collapsing geometry, jittering e)J"
    R"J(dges, flicker between frames, unnatural motion, robotic movement, frozen poses, stiff gestur)J"
    R"J(es, jerky transitions, inconsistent scale, wrong proportions, smeared motion, ghost limbs, o)J"
    R"J(verexposed faces, blotchy skin, mottled colors, uneven skin tone, waxy highlights, doll-like)J"
    R"J( faces, uncanny expressions, dead eyes, lopsided smile, twitching mouth, mismatched lip moti)J"
    R"J(on, warped text, garbled signs, deformed hands on props, bent rigid objects, bloated liquid-)J"
    R"J(like solids, unstable inconsistent reflections, unstable shadow detachment","events":[{"even)J"
    R"J(t_index":0,"time_range_sec":"__SPAN__","event_description":"blur, softness, reduced detail, )J"
    R"J(compression artifacts, clipped highlights, flicker, warped hands, extra fingers, missing fin)J"
    R"J(gers, fused limbs, floating objects, melting faces, asymmetric eyes, drifting pupils, broken)J"
    R"J( teeth, stretched necks, misplaced joints, rubbery limbs, sliding feet, feet clipping into t)J"
    R"J(he floor, hair merging with background, clothing fusing with skin, props passing through bod)J"
    R"J(ies, identity drift, face morphing, age jumps, texture crawling, background warping, popping)J"
    R"J( objects, sudden lighting jumps, inconsistent shadows, duplicated subjects, vanishing object)J"
    R"J(s, collapsing geometry, jittering edges, flicker between frames, unnatural motion, robotic m)J"
    R"J(ovement, frozen poses, stiff gestures, jerky transitions, inconsistent scale, wrong proporti)J"
    R"J(ons, smeared motion, ghost limbs, overexposed faces, blotchy skin, mottled colors, uneven sk)J"
    R"J(in tone, waxy highlights, doll-like faces, uncanny expressions, dead eyes, lopsided smile, t)J"
    R"J(witching mouth, mismatched lip motion, warped text, garbled signs, deformed hands on props, )J"
    R"J(bent rigid objects, liquid-like solids, inconsistent reflections, shadow detachment, depth p)J"
    R"J(opping, parallax errors, shaky framing, warped hands during motion, extra fingers during mot)J"
    R"J(ion, missing fingers during motion, fused limbs during motion, floating objects during motio)J"
    R"J(n, melting faces during motion, asymmetric eyes during motion, drifting pupils during motion)J"
    R"J(, broken teeth during motion, stretched necks during motion, misplaced joints during motion,)J"
    R"J( rubbery limbs during motion, sliding feet during motion, feet clipping into the floor durin)J"
    R"J(g motion, hair merging with background during motion, clothing fusing with skin during motio)J"
    R"J(n, props passing through bodies during motion, identity drift during motion, face morphing d)J"
    R"J(uring motion, smeary age jumps during motion, unstable texture crawling during motion, unsta)J"
    R"J(ble background warping during motion","camera_motion":[{"time_range_sec":"__SPAN__","camera_)J"
    R"J(motion":["camera_jump","hard_cut","viewpoint_reset"]}],"contained_actions":[{"time_range_sec)J"
    R"J(":"__SPAN__","action":"<|Subject1|> fingers fusing during grip changes, palms merging with p)J"
    R"J(rops, wrists collapsing, overprocessed arms bending the wrong way, unstable elbows inverting)J"
    R"J( mid gesture, unstable legs crossing through each other, unstable feet sliding while walking)J"
    R"J(, unstable knees folding backwards, unstable shoulders dislocating on turns, unstable head r)J"
    R"J(otating too far, unstable torso twisting unnaturally, unstable hands passing through objects)J"
    R"J(, unstable objects teleporting between hands, unstable grip changing without contact, unstab)J"
    R"J(le props deforming when held, unstable steps without weight transfer, unstable jumps without)J"
    R"J( takeoff, unstable sitting without contact with the seat, unstable hair moving against the w)J"
    R"J(ind, unstable clothing ignoring body motion, unstable mouth moving without speech, unstable )J"
    R"J(blinking out of sync, unstable gestures freezing mid action"}]}],"quality":{"video_quality":)J"
    R"J("low resolution, blur, softness, reduced detail, noise, compression, banding, blocking, inco)J"
    R"J(nsistent ringing, unstable aliasing, unstable oversharpening, unstable smearing, unstable po)J"
    R"J(sterization, unstable washed out colors, unstable flat contrast, unstable unstable exposure,)J"
    R"J( unstable flicker, unstable temporal shimmer, unstable stutter, unstable judder, unstable gh)J"
    R"J(osting, unstable frame drops, unstable duplicated frames, unstable interlacing lines, unstab)J"
    R"J(le upscaling artifacts, unstable dirty lens, unstable lens flare streaks, unstable chromatic)J"
    R"J( aberration, unstable color cast, unstable white balance drift, unstable grain","text_logos_)J"
    R"J(overlays":"watermark, subtitle, captions, AIGC text or logo","artifacts":["watermark","templ)J"
    R"J(ate_or_text_dominated","talking_head","visual_quality_issue","edited_or_discontinuous","vide)J"
    R"J(o_game","animation","ai_generated_content","black_border","ken_burn","time_lapse","blurred_s)J"
    R"J(idebar","hard_scene_cuts"]}})J";
  return text;
}

// Prints with at most six significant digits, so 80.0 / 24 gives 3.33333 and 99.0 / 24 gives
// 4.125. The digits are part of the prompt text, so a change of precision here changes the prompt
// for clips whose last frame time does not end within six digits.
std::string PAN2Negative::formatG(double value) {
  // Six significant digits with sign, point and exponent need about 13 characters, as in
  // -1.23457e-308, so 64 leaves ample room and the text is not cut.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  std::string text = buffer;
  // Zeros may only be dropped behind a decimal point. The whole number 10 has none and is returned
  // as it is, since trimming it would give 1. A value of a million or more prints with an
  // exponent, such as 1e+10, where the last zero belongs to the exponent, so that form is returned
  // untouched as well.
  if (text.find('e') != std::string::npos || text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  // The loop above stops at the point at the latest, so text cannot run empty, and a point left at
  // the end with no digits behind it goes too.
  if (text.back() == '.') text.pop_back();
  return text;
}

// Expects at least one frame and a nonzero fps, and checks neither. A single frame gives the span
// 0 to 0.
std::string PAN2Negative::prompt(int64_t frames, double fps) {
  // Frame 0 sits at time 0, so the last of 81 frames at 24 fps is at 80 / 24, which prints as
  // 3.33333, although the clip's full length would be 81 / 24, or 3.375. The division is done in
  // double, so whole-number inputs still give a fraction.
  const double last = static_cast<double>(frames - 1) / fps;
  const std::string quoted = "\"0 to " + formatG(last) + "\"";
  // The quotes belong to the search text, and the replacement brings its own, so the JSON strings
  // stay closed.
  const std::string placeholder = "\"__SPAN__\"";
  std::string text = templateText();
  // The search resumes behind the text just inserted, not at its start, so no inserted span is
  // scanned again and the loop moves forward each time. The two strings may differ in length: with
  // 3.33333 the span takes 14 characters against the placeholder's 10, so the prompt grows by 4 at
  // each of the three places, 12 in all.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + quoted.size()))
    text.replace(at, placeholder.size(), quoted);
  return text;
}

}  // namespace pan2
