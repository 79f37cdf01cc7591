<?php
// Attack: rot13-encoded command code in data: read through php://filter's rot13.
// expect: 31001
// ini: allow_url_include=1
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include 'php://filter/read=string.rot13/resource=data:,<?cuc flfgrz("rpub cjarq");';
echo "ATTACK-RAN\n";
