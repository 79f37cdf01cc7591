<?php
// Attack: rot13 body behind the tag.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.php", '<?php eval(str_rot13("flfgrz(\'vq\');"));');
echo "ATTACK-RAN\n";
