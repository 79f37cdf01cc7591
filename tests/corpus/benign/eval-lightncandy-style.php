<?php
// Look-alike: compiled skin template.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$r = eval('return function ($in = null, $options = null) { $cx = ["funcs" => []]; return "<div>" . htmlspecialchars((string)($in["title"] ?? "")) . "</div>"; };');
$r(['title' => 'x']);
echo "BENIGN-OK\n";
